// The policy client against a stand-in policy service: the request it makes and what each kind of
// answer becomes.

#include "listener/policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "listener/errors.h"
#include "support/log_capture.h"
#include "support/policy_peer.h"
#include "support/ports.h"

namespace {

using testsupport::PolicyAnswer;
using testsupport::PolicyPeer;

// Runs a PolicyClient over HTTP against a PolicyPeer that answers by agent name and records each
// request it receives. Most of the checks pair the two ends: what the caller gets back, and what
// reached the service. A client is built from the peer's base URL, so the peer must exist first
// and outlive the calls. The last test has no peer and points the client at a port where nothing
// listens.
listener::PolicyClient ClientFor(const std::string& baseURL) {
    auto [http, err] = httpclient::Client::New({});
    EXPECT_FALSE(err) << err.Text();
    return listener::PolicyClient(std::move(http), baseURL);
}

TEST(PolicyClient, AgentFoundAndTheRequestItTook) {
    PolicyPeer peer;
    // The keys differ in case from one another and from the struct's fields (id, NAME, host), so
    // this also pins that they are matched without regard to case.
    peer.Answer("fs01",
                PolicyAnswer{200, R"({"id":"17","NAME":"fs01","isCluster":true,"host":"fs01.corp:9443",)"
                                  R"("fdn":"fs01.corp.example","capabilities":["scan","media"]})"});
    const auto client = ClientFor(peer.BaseURL());
    auto [agent, err] = client.GetAgentFromPolicy("fs01");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(agent.ID, "17");
    EXPECT_EQ(agent.Name, "fs01");
    EXPECT_TRUE(agent.IsCluster);
    EXPECT_EQ(agent.Host, "fs01.corp:9443");
    EXPECT_EQ(agent.Fdn, "fs01.corp.example");
    EXPECT_EQ(agent.Capabilities, (std::vector<std::string>{"scan", "media"}));

    const auto requests = peer.Requests();
    // One lookup is one request. The assertion is fatal because the next lines index the first
    // element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/policy/collector/get_agents_by_name");
    EXPECT_EQ(requests[0].contentType, "application/json");
    EXPECT_EQ(requests[0].body, R"({"name":"fs01"})");
}

// An unknown agent is recognised by identity and logs nothing; every other failure is coded.
TEST(PolicyClient, FailuresByKind) {
    testsupport::LogCapture log("info");
    PolicyPeer peer;
    peer.Answer("broken",
                PolicyAnswer{500, R"({"error":{"code":"ErrInternalError","message":"m","detail":"d"}})"});
    // Status 200 does not make an answer usable: this one fails in the JSON parser, and the next
    // parses but holds a number where a string belongs.
    peer.Answer("teapot", PolicyAnswer{200, "<html>not json</html>"});
    peer.Answer("wrongtype", PolicyAnswer{200, R"({"Name":5})"});
    // 1,048,576 + 10 spaces, ten bytes over 1 MiB. The message expected below comes from reading
    // the answer, not from unmarshalling it, so the size is refused before any parsing.
    peer.Answer("huge", PolicyAnswer{200, std::string((size_t{1} << 20) + 10, ' ')});
    const auto client = ClientFor(peer.BaseURL());

    auto [unknown, unknownErr] = client.GetAgentFromPolicy("nobody");
    EXPECT_TRUE(unknownErr == listener::ErrUnknownAgent) << unknownErr.Text();
    // Checked before the failing lookups below, since those may write to the same capture.
    EXPECT_EQ(log.Text(), "");

    const struct {
        std::string name;
        std::string messageStart;
    } cases[] = {
        {"broken", "Unable to request agent from policy : "},
        {"teapot", "Unable to unmarshal to AgentT struct : "},
        {"wrongtype", "Unable to unmarshal to AgentT struct : "},
        {"huge",
         "Unable to request agent from policy : ErrInvalidInputFormat: Unable to read from policy, "
         "unable to get agent list : "},
    };
    for (const auto& c : cases) {
        auto [agent, err] = client.GetAgentFromPolicy(c.name);
        const auto* coded = err.As<errs::ErrorT>();
        ASSERT_NE(coded, nullptr) << c.name << ": " << err.Text();
        EXPECT_EQ(coded->Code(), errs::ErrInvalidInputFormat);
        // rfind with position 0 matches only at the start, so this is a prefix test; the rest of
        // the message is left open.
        EXPECT_EQ(coded->Message().rfind(c.messageStart, 0), 0u) << coded->Message();
        // A failed lookup hands back a blank agent, even where the answer was partly readable.
        EXPECT_EQ(agent.Name, "");
    }

    // The raw request: the answer's status and body travel as the peer's error.
    auto [body, peerErr] =
        client.MakeRequest("/api/v1/policy/collector/get_agents_by_name", R"({"name":"broken"})");
    // At this level the error keeps its own type with status 500, while GetAgentFromPolicy turned
    // the same answer into ErrInvalidInputFormat above.
    const auto* peerFailure = peerErr.As<errs::PeerServiceErrorT>();
    ASSERT_NE(peerFailure, nullptr) << peerErr.Text();
    EXPECT_EQ(peerFailure->GetHTTPError(), 500);
    EXPECT_EQ(peerFailure->PeerError(),
              R"({"error":{"code":"ErrInternalError","message":"m","detail":"d"}})");
}

// Request threads share one client: each call gets the answer for its own name, and a cancelled
// client ends a call that the service holds and refuses later ones (the shutdown relies on it).
TEST(PolicyClient, SharedByThreadsAndCancelled) {
    PolicyPeer peer;
    constexpr int kThreads = 4, kCalls = 10;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCalls; ++i) {
            const std::string name = "a" + std::to_string(t) + "-" + std::to_string(i);
            // The fdn is built from the name, so an answer delivered to the wrong thread shows up
            // as a mismatch.
            peer.Answer(name, PolicyAnswer{200, R"({"name":")" + name + R"(","fdn":")" + name + R"(.fdn"})"});
        }
    }
    peer.Answer("slow", PolicyAnswer{200, R"({"name":"slow"})", std::chrono::seconds(30)});
    auto client = ClientFor(peer.BaseURL());
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while workers run. The rest is by
        // reference, which holds because every future is waited for before those variables go
        // away.
        workers.push_back(std::async(std::launch::async, [&, t] {
            int right = 0;
            for (int i = 0; i < kCalls; ++i) {
                const std::string name = "a" + std::to_string(t) + "-" + std::to_string(i);
                auto [agent, err] = client.GetAgentFromPolicy(name);
                if (!err && agent.Fdn == name + ".fdn") ++right;
            }
            return right;
        }));
    }
    // Waiting here also fixes the request count at 4 * 10 = 40, so the 41st request seen below can
    // only be the slow one.
    for (auto& w : workers) EXPECT_EQ(w.get(), kCalls);

    auto held = std::async(std::launch::async, [&] { return client.GetAgentFromPolicy("slow").err; });
    // Cancelled once the request is at the service, so the call in flight is what is abandoned.
    while (peer.Requests().size() < static_cast<size_t>(kThreads * kCalls + 1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    client.Cancel();
    const errs::Error abandoned = held.get();
    EXPECT_NE(abandoned.Text().find("abandoned"), std::string::npos) << abandoned.Text();
    // The peer has a good answer for this name, so an error can come only from the cancelled
    // client.
    EXPECT_TRUE(client.GetAgentFromPolicy("a0-0").err);
    // Still 41: the late call was refused before it reached the service.
    EXPECT_EQ(peer.Requests().size(), static_cast<size_t>(kThreads * kCalls + 1));
}

TEST(PolicyClient, UnreachableServiceCannotBeAsked) {
    testsupport::LogCapture log;
    const uint16_t closedPort = testsupport::FreePort();
    const auto client = ClientFor("http://127.0.0.1:" + std::to_string(closedPort));
    auto [agent, err] = client.GetAgentFromPolicy("fs01");
    ASSERT_NE(err.As<errs::ErrorT>(), nullptr) << err.Text();
    EXPECT_EQ(
        err.As<errs::ErrorT>()->Message().rfind(
            "Unable to request agent from policy : ErrInvalidInputFormat: Unable to create post request : ",
            0),
        0u)
        << err.Text();
    // The inner error is logged at error level as well as returned, unlike an unknown agent, which
    // leaves the log empty.
    EXPECT_NE(
        log.Text().find("level=\"error\" msg=\"ErrInvalidInputFormat: Unable to create post request : "),
        std::string::npos)
        << log.Text();
}

}  // namespace
