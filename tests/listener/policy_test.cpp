// The policy client against a stand-in policy service: the request it makes and what each kind of
// answer becomes.

#include "listener/policy.h"

#include <gtest/gtest.h>

#include "listener/errors.h"
#include "support/log_capture.h"
#include "support/policy_peer.h"
#include "support/ports.h"

namespace {

using testsupport::PolicyAnswer;
using testsupport::PolicyPeer;

listener::PolicyClient ClientFor(const std::string& baseURL) {
    auto [http, err] = httpclient::Client::New({});
    EXPECT_FALSE(err) << err.Text();
    return listener::PolicyClient(std::move(http), baseURL);
}

TEST(PolicyClient, AgentFoundAndTheRequestItTook) {
    PolicyPeer peer;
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
    peer.Answer("teapot", PolicyAnswer{200, "<html>not json</html>"});
    peer.Answer("wrongtype", PolicyAnswer{200, R"({"Name":5})"});
    peer.Answer("huge", PolicyAnswer{200, std::string((size_t{1} << 20) + 10, ' ')});
    const auto client = ClientFor(peer.BaseURL());

    auto [unknown, unknownErr] = client.GetAgentFromPolicy("nobody");
    EXPECT_TRUE(unknownErr == listener::ErrUnknownAgent) << unknownErr.Text();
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
        EXPECT_EQ(coded->Message().rfind(c.messageStart, 0), 0u) << coded->Message();
        EXPECT_EQ(agent.Name, "");
    }

    // The raw request: the answer's status and body travel as the peer's error.
    auto [body, peerErr] =
        client.MakeRequest("/api/v1/policy/collector/get_agents_by_name", R"({"name":"broken"})");
    const auto* peerFailure = peerErr.As<errs::PeerServiceErrorT>();
    ASSERT_NE(peerFailure, nullptr) << peerErr.Text();
    EXPECT_EQ(peerFailure->GetHTTPError(), 500);
    EXPECT_EQ(peerFailure->PeerError(),
              R"({"error":{"code":"ErrInternalError","message":"m","detail":"d"}})");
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
    EXPECT_NE(
        log.Text().find("level=\"error\" msg=\"ErrInvalidInputFormat: Unable to create post request : "),
        std::string::npos)
        << log.Text();
}

}  // namespace
