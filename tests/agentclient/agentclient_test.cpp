// The agent client against a stand-in agent: what goes on the wire, how answers map to errors, and
// the TLS, time and size limits of the outbound HTTP layer beneath it.

#include "agentclient/agentclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "json/json.h"
#include "support/agent_peer.h"
#include "support/log_capture.h"
#include "support/pki.h"

namespace {

using agentclient::AgentClient;
using testsupport::AgentAnswer;
using testsupport::AgentPeer;
using testsupport::AgentPeerOptions;

namespace fs = std::filesystem;

// Gives null both for no error and for an error in which no ErrorT is found, so callers must tell
// those two apart themselves. The pointer refers to what the ErrorT hands out by reference, so use
// it while `err` is alive.
const errs::ErrorCodeT* CodeOf(const errs::Error& err) {
    const auto* e = err.As<errs::ErrorT>();
    return e ? &e->Code() : nullptr;
}

// Folds an error into one word that the case tables can hold: the code's name for an ErrorT,
// "plain" for an error in which no ErrorT is found, "none" for success. It says nothing of the
// type behind "plain", so the status table looks for a PeerServiceErrorT on its own.
std::string CodeText(const errs::Error& err) {
    const auto* code = CodeOf(err);
    return code ? code->String() : (err ? "plain" : "none");
}

// `caPem` is what the peer checks client certificates against, and `identity` is what it presents
// itself. The two may come from different CAs, which is how TLSTrustAndFiles builds a peer that
// the client accepts but that refuses the client.
AgentPeerOptions TLSPeer(std::string caPem, testsupport::PemPair identity) {
    AgentPeerOptions options;
    options.caPem = std::move(caPem);
    options.serverIdentity = std::move(identity);
    return options;
}

AgentPeerOptions PlainPeer() {
    AgentPeerOptions options;
    options.tls = false;
    return options;
}

// Builds the client straight from an HTTP client and a scheme, without NewAgentClient, so no TLS
// files are needed. The check is an EXPECT because a fatal gtest assertion can only stand in a
// function returning void.
AgentClient PlainClient() {
    auto [http, err] = httpclient::Client::New({});
    EXPECT_FALSE(err) << err.Text();
    return AgentClient(std::move(http), "http://");
}

// Only the address is turned into a URI here; no request is sent, so the host names need not
// resolve.
TEST(AgentURI, AddressesAndRefusedHosts) {
    const AgentClient client = PlainClient();
    // Without a colon after the host, port 8000 is added; a trailing colon as in "agent1:" already
    // counts as a port part and stays as it is. Ports 0 and 65536 lie just outside the accepted
    // range. An IPv6 address needs its brackets: "[fe80::1]" passes, the bare "fe80::1" does not.
    const struct {
        std::string address;
        std::string want;  // empty: refused
    } cases[] = {
        {"agent1", "http://agent1:8000"},
        {"agent1:9443", "http://agent1:9443"},
        {"agent1:", "http://agent1:"},
        {"10.1.2.3", "http://10.1.2.3:8000"},
        {"fs-01.corp.example:443", "http://fs-01.corp.example:443"},
        {"WIN_SRV01", "http://WIN_SRV01:8000"},
        {"[::1]:9443", "http://[::1]:9443"},
        {"[fe80::1]", "http://[fe80::1]:8000"},
        {"", ""},
        {"evil.example/x?", ""},
        {"evil.example/x?:80", ""},
        {"user@host", ""},
        {"host:80/path", ""},
        {"host:0", ""},
        {"host:65536", ""},
        {"host:+80", ""},
        {"host:80:90", ""},
        {"fe80::1", ""},
        {"[::1", ""},
        {"[not-v6]:80", ""},
        {"[::1]x", ""},
        {"-host", ""},
        {"a..b", ""},
        {"host name", ""},
        {"host%2f", ""},
    };
    // Non-fatal checks let the loop go on, so one run reports every address that behaves
    // differently from its row.
    for (const auto& c : cases) {
        auto [uri, err] = client.GetAgentURI(c.address);
        if (c.want.empty()) {
            EXPECT_TRUE(err) << "'" << c.address << "' gave " << uri;
        } else {
            EXPECT_FALSE(err) << "'" << c.address << "': " << err.Text();
            EXPECT_EQ(uri, c.want);
        }
    }
}

// A stand-in agent with the test PKI, and the service's TLS files in a directory of their own.
class AgentClientTest : public ::testing::Test {
  protected:
    // Process id and test name together keep test processes that run side by side out of each
    // other's directories. The PKI members are initialised before this runs, so the certificates
    // to write already exist.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("agentclient-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process id may have left files behind; they must go before
        // the new certificates are written.
        fs::remove_all(dir_);
        testsupport::WriteServiceCerts(dir_.string(), pki_.CaPem(), clientId_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Varies only what the server presents. Clients are still checked against the fixture's own
    // CA, so a failed call points to the server's certificate.
    std::unique_ptr<AgentPeer> StartPeer(const testsupport::PemPair& serverId) {
        return std::make_unique<AgentPeer>(TLSPeer(pki_.CaPem(), serverId));
    }
    std::unique_ptr<AgentPeer> StartPeer() { return StartPeer(serverId_); }

    // The first argument chooses plain HTTP, so `false` means TLS with the files that SetUp wrote.
    std::unique_ptr<AgentClient> Client(httpclient::Options limits = {}) {
        auto [client, err] = agentclient::NewAgentClient(false, {dir_.string()}, limits);
        EXPECT_FALSE(err) << err.Text();
        // The move must be written out: a structured binding is not moved implicitly on return,
        // and a unique_ptr cannot be copied.
        return std::move(client);
    }

    // Must stay declared before the two identities: members are initialised in declaration order,
    // and both are issued by this CA.
    testsupport::TestPKI pki_;
    // The names cover the loopback address in both its forms. A certificate from the same CA that
    // names neither is refused in TLSTrustAndFiles.
    testsupport::PemPair serverId_ = pki_.Issue("agent", {"IP:127.0.0.1", "DNS:localhost"});
    testsupport::PemPair clientId_ = pki_.Issue("collector", {"DNS:collector"});
    fs::path dir_;
};

// Every endpoint against the statuses that pass and fail, with the error each failure gives.
TEST_F(AgentClientTest, StatusTableAcrossTheEndpoints) {
    auto peer = StartPeer();
    auto client = Client();
    const std::string statusBody = R"({"runId":7,"status":"running"})";
    // Success is not simply a 2xx status: 600 passes for all three calls just as 299 does. 405 has
    // a meaning of its own only for a stop, where it becomes ErrNoRunningJobs; for a start it is a
    // failure like 404.
    const struct {
        int status;
        std::string start, stop, jobStatus;  // the code each gives: none, plain or an ErrorT code
    } cases[] = {
        {200, "none", "none", "none"},
        {204, "none", "none", "ErrAgentResponseInvalidFormat"},  // no body to decode
        {302, "plain", "ErrContactingAgentFailed", "peer"},
        {404, "plain", "ErrContactingAgentFailed", "peer"},
        {405, "plain", "ErrNoRunningJobs", "peer"},
        {500, "plain", "ErrContactingAgentFailed", "peer"},
        {299, "none", "none", "none"},
        {600, "none", "none", "none"},
    };
    for (const auto& c : cases) {
        // A 204 carries no body.
        const std::string body = c.status == 204 ? "" : statusBody;
        // Start and stop get a body that is not JSON, so their success also shows that they do not
        // try to decode it.
        const std::string unread = c.status == 204 ? "" : "ignored";
        peer->Script("/api/v1/startscanrun", AgentAnswer{c.status, unread, {}, false});
        peer->Script("/api/v1/stopscanrun", AgentAnswer{c.status, unread, {}, false});
        peer->Script("/api/v1/scannerstatus", AgentAnswer{c.status, body, {}, false});
        const errs::Error startErr = client->StartScanRun(peer->Address(), 3, true, {}, false, "");
        EXPECT_EQ(CodeText(startErr), c.start) << c.status << ": " << startErr.Text();
        // The whole text is compared, spelling included, because a start that fails by its status
        // has no code to check. For 404 it ends in "status - 404".
        if (c.start == "plain") {
            EXPECT_EQ(startErr.Text(), "Falied response code for " + peer->Address() + " : status - " +
                                           std::to_string(c.status));
        }
        const errs::Error stopErr = client->StopScanRun(peer->Address(), 3);
        EXPECT_EQ(CodeText(stopErr), c.stop) << c.status << ": " << stopErr.Text();
        if (stopErr) {
            EXPECT_EQ(stopErr.As<errs::ErrorT>()->Message(),
                      "Error while performing request to stop scanner on : " + peer->Address());
            // A stop that fails by its status carries no underlying cause, unlike one refused for
            // its address, which carries exactly one.
            EXPECT_TRUE(stopErr.As<errs::ErrorT>()->OrigErrs().empty());
        }
        auto [status, statusErr] = client->GetJobStatusScanner("agent1", peer->Address(), 7);
        // "peer" marks a PeerServiceErrorT, which CodeText cannot name. The scripted body is a
        // valid answer for run 7, so the failure shows that the status is judged before the body;
        // the error keeps both the status and the body unchanged.
        if (c.jobStatus == "peer") {
            const auto* peerErr = statusErr.As<errs::PeerServiceErrorT>();
            ASSERT_NE(peerErr, nullptr) << c.status << ": " << statusErr.Text();
            EXPECT_EQ(peerErr->GetHTTPError(), c.status);
            EXPECT_EQ(peerErr->PeerError(), body);
        } else {
            EXPECT_EQ(CodeText(statusErr), c.jobStatus) << c.status << ": " << statusErr.Text();
        }
        // A failed call must hand back a zeroed status, so that a caller who overlooks the error
        // does not see a run id or the word "running".
        if (statusErr) {
            EXPECT_EQ(status.runID, 0u);
            EXPECT_EQ(status.status, "");
        } else {
            EXPECT_EQ(status.runID, 7u);
            EXPECT_EQ(status.status, "running");
        }
    }
}

// The bodies and content types the agents expect, and the client certificate on every request.
TEST_F(AgentClientTest, RequestsOnTheWire) {
    auto peer = StartPeer();
    auto client = Client();
    peer->Script("/api/v1/scannerstatus",
                 AgentAnswer{200, R"({"runId":18446744073709551615,"status":"idle"})"});
    // The entries go in as "vol-b" then "vol-a", while the expected body has "vol-a" first: the
    // order on the wire follows the key, not the insertion.
    json::Map<model::VolumeScanInfoRequestT> last;
    last["vol-b"] = {"vol-b", "agent1", "completed", "/data"};
    last["vol-a"] = {"vol-a", "agent1", "failed", "C:\\"};
    ASSERT_FALSE(client->StartScanRun(peer->Address(), 41, true, last, true, "/media"));
    // An empty map must be sent as null, not as {}, as the second expected body shows.
    ASSERT_FALSE(client->StartScanRun(peer->Address(), 42, false, {}, false, ""));
    // This is the largest 32-bit value, and the run id of the status call below is the largest
    // 64-bit one. Both must appear digit for digit; a detour through a double would round the
    // latter.
    ASSERT_FALSE(client->StopScanRun(peer->Address(), 4294967295u));
    auto [status, err] = client->GetJobStatusScanner("agent1", peer->Address(), 18446744073709551615u);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(status.status, "idle");

    const auto requests = peer->Requests();
    // Fatal, because the loop below uses the request's index to reach into the four rows of
    // `want`.
    ASSERT_EQ(requests.size(), 4u);
    // The rows stand in the order of the calls above. The status call sends JSON like the others
    // but labels it as form data, and the body is compared byte for byte, so the order of the
    // fields counts too.
    const struct {
        std::string path, contentType, body;
    } want[] = {
        {"/api/v1/startscanrun", "application/json",
         R"({"scannerrunid":41,"incrementalscan":true,"lastScannedVolumes":{)"
         R"("vol-a":{"volumeid":"vol-a","agentname":"agent1","lastscanstatus":"failed","volumename":"C:\\"},)"
         R"("vol-b":{"volumeid":"vol-b","agentname":"agent1","lastscanstatus":"completed","volumename":"/data"}},)"
         R"("tocheckmedia":true,"mediavolpath":"/media"})"},
        {"/api/v1/startscanrun", "application/json",
         R"({"scannerrunid":42,"incrementalscan":false,"lastScannedVolumes":null,"tocheckmedia":false,"mediavolpath":""})"},
        {"/api/v1/stopscanrun", "application/json", R"({"scannerrunid":4294967295,"trigger":"stop"})"},
        {"/api/v1/scannerstatus", "application/x-www-form-urlencoded", R"({"runId":18446744073709551615})"},
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].path, want[i].path);
        EXPECT_EQ(requests[i].contentType, want[i].contentType);
        EXPECT_EQ(requests[i].body, want[i].body);
        EXPECT_NE(requests[i].clientSubject.find("CN=collector"), std::string::npos)
            << requests[i].clientSubject;
        EXPECT_EQ(requests[i].headers.count("expect"), 0u);
    }
}

// A start whose body is over a mebibyte goes out whole, without asking for "100 Continue", which
// agents need not speak.
TEST_F(AgentClientTest, LargeStartBodyGoesWithoutExpect) {
    auto peer = StartPeer();
    auto client = Client();
    json::Map<model::VolumeScanInfoRequestT> last;
    // Each entry takes at least 160 bytes of JSON: the id twice, the 60-letter volume name and the
    // field names. 12000 of them make more than 1.9 million bytes, well beyond the 1048576 checked
    // below, so the test still holds if the encoding shrinks a little.
    for (int i = 0; i < 12000; ++i) {
        const std::string id = "volume-" + std::to_string(i);
        last[id] = {id, "agent1", "completed", std::string(60, 'p')};
    }
    ASSERT_FALSE(client->StartScanRun(peer->Address(), 5, true, last, false, ""));
    const auto requests = peer->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GT(requests[0].body.size(), size_t{1} << 20);
    EXPECT_EQ(requests[0].headers.count("expect"), 0u);
    // Decoding the received body and counting its entries shows that it arrived complete, which
    // the size check alone would not.
    agentclient::ScanRunConfig sent;
    ASSERT_FALSE(json::Unmarshal(requests[0].body, sent));
    EXPECT_EQ(sent.LastScannedVolumes.size(), 12000u);
}

// Start and stop go by the status alone: an answer cut off after its headers still counts, while the
// status call, which needs the body, fails.
TEST_F(AgentClientTest, AnswersCutAfterTheirHeaders) {
    auto peer = StartPeer();
    auto client = Client();
    const struct {
        int status;
        std::string start, stop;
    } cases[] = {
        {200, "none", "none"},
        {405, "plain", "ErrNoRunningJobs"},
        {500, "plain", "ErrContactingAgentFailed"},
    };
    for (const auto& c : cases) {
        // The body is one that the status call would accept for run 7, so with status 200 only the
        // cut can explain its failure.
        AgentAnswer cut{c.status, R"({"runId":7,"status":"running"})", {}, false};
        cut.headOnly = true;
        peer->Script("/api/v1/startscanrun", cut);
        peer->Script("/api/v1/stopscanrun", cut);
        peer->Script("/api/v1/scannerstatus", cut);
        const errs::Error startErr = client->StartScanRun(peer->Address(), 3, true, {}, false, "");
        EXPECT_EQ(CodeText(startErr), c.start) << c.status << ": " << startErr.Text();
        const errs::Error stopErr = client->StopScanRun(peer->Address(), 3);
        EXPECT_EQ(CodeText(stopErr), c.stop) << c.status << ": " << stopErr.Text();
        auto [status, statusErr] = client->GetJobStatusScanner("agent1", peer->Address(), 7);
        // Only the presence of an error is checked, not its code, because the table's codes are
        // for start and stop.
        EXPECT_TRUE(statusErr) << c.status;
        EXPECT_EQ(status.runID, 0u);
    }
}

// Status answers that arrive but must not be believed.
TEST_F(AgentClientTest, StatusAnswers) {
    auto peer = StartPeer();
    auto client = Client();
    // Field names match in any letter case ("RUNID"), but a value must have the right type: the
    // run id "7" as a string is refused. The body of blanks is 1048577 bytes long, one more than a
    // mebibyte, and gives ErrAgentResponseError rather than the format error of other undecodable
    // text.
    const struct {
        AgentAnswer answer;
        std::string code;  // empty: success
        std::string message;
        std::string status;
    } cases[] = {
        {{200, R"({"runId":8,"status":"running"})"},
         "ErrAgentResponseInvalidFormat",
         "Report bug, agent responded with incorrect run-id: 8, expected: 7, Agent: agent1",
         ""},
        {{200, R"({"runId":7,"status":"Running"})"}, "", "", "Running"},
        {{200, R"({"RUNID":7,"Status":"running"})"}, "", "", "running"},
        {{200, "running"}, "ErrAgentResponseInvalidFormat", "", ""},
        {{200, R"({"runId":"7"})"}, "ErrAgentResponseInvalidFormat", "", ""},
        {{200, std::string((size_t{1} << 20) + 1, ' ')}, "ErrAgentResponseError", "", ""},
        {{200, "", {}, true}, "ErrContactingAgentFailed", "", ""},
    };
    for (const auto& c : cases) {
        peer->Script("/api/v1/scannerstatus", c.answer);
        auto [status, err] = client->GetJobStatusScanner("agent1", peer->Address(), 7);
        if (c.code.empty()) {
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(status.status, c.status);
            // The status text is passed on as received, but IsRunning compares it exactly:
            // "running" counts as running, "Running" does not.
            const agentclient::JobStatusResponseT answer{7, status.status};
            EXPECT_EQ(answer.IsRunning(), c.status == "running");
            continue;
        }
        EXPECT_EQ(CodeText(err), c.code) << c.answer.body.substr(0, 40) << ": " << err.Text();
        // Only the row with the wrong run id gives a message to compare; for the others the code
        // is enough.
        if (!c.message.empty()) {
            ASSERT_NE(err.As<errs::ErrorT>(), nullptr);
            EXPECT_EQ(err.As<errs::ErrorT>()->Message(), c.message);
            EXPECT_TRUE(err.As<errs::ErrorT>()->OrigErrs().empty());
        }
    }
}

// Only the given CA is trusted, the server's name is checked, and the files are read at start-up.
TEST_F(AgentClientTest, TLSTrustAndFiles) {
    auto client = Client();
    testsupport::TestPKI otherCA("another CA");
    // Each peer has a single defect: this one names the right address but comes from another CA,
    // the next comes from the right CA but names another host. Either check failing to work would
    // therefore show by itself.
    auto strangerPeer = StartPeer(otherCA.Issue("agent", {"IP:127.0.0.1"}));
    auto misnamedPeer = StartPeer(pki_.Issue("agent", {"DNS:other.example"}));
    for (AgentPeer* peer : {strangerPeer.get(), misnamedPeer.get()}) {
        const errs::Error err = client->StartScanRun(peer->Address(), 1, false, {}, false, "");
        EXPECT_EQ(CodeText(err), "ErrContactingAgentFailed") << err.Text();
        // The handshake must fail before anything is sent, so not even the request's headers reach
        // a peer that is not trusted.
        EXPECT_TRUE(peer->Requests().empty());
    }

    // A peer that knows the client but not the CA it was issued by refuses the handshake.
    testsupport::TestPKI agentsCA("agents' CA");
    // The peer presents a certificate that the client accepts, so the failure can only come from
    // the peer refusing the client's.
    auto picky = std::make_unique<AgentPeer>(TLSPeer(agentsCA.CaPem(), serverId_));
    EXPECT_EQ(CodeText(client->StopScanRun(picky->Address(), 1)), "ErrContactingAgentFailed");
    // Under TLS 1.3 the client may have its failure before the peer has counted the refusal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (picky->FailedHandshakes() < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(picky->FailedHandshakes(), 1);
    EXPECT_TRUE(picky->Requests().empty());

    const struct {
        std::string file;
    } missing[] = {{"certs/rootCAs/SSCert.pem"}, {"certs/servercert.pem"}, {"certs/serverkey.pem"}};
    for (const auto& m : missing) {
        // All files are written anew in every round, so that exactly one is missing each time and
        // the error must name that one.
        testsupport::WriteServiceCerts(dir_.string(), pki_.CaPem(), clientId_);
        fs::remove(dir_ / m.file);
        auto [none, err] = agentclient::NewAgentClient(false, {dir_.string()}, {});
        EXPECT_EQ(none, nullptr);
        // `rfind` with position 0 tests for a prefix. The file is named by its path relative to
        // the directory, and the system's own wording after "open " is left unchecked.
        EXPECT_EQ(err.Text().rfind("Error reading file " + m.file + ", err: open ", 0), 0u) << err.Text();
    }

    // Both files are readable and well formed, but the certificate is the collector's and the key
    // the agent's. The mismatch must stop NewAgentClient itself, not surface at the first call.
    testsupport::WriteServiceCerts(dir_.string(), pki_.CaPem(), {clientId_.cert, serverId_.key});
    auto [none, err] = agentclient::NewAgentClient(false, {dir_.string()}, {});
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err.Text(), "tls: private key does not match public key");
}

// A peer that is too slow fails the call at the injected limit; a cancelled client ends its call
// in flight and refuses later ones.
TEST_F(AgentClientTest, TimeLimitAndCancellation) {
    auto peer = StartPeer();
    // Thirty seconds is far beyond the 300 ms limit of the first client. The answer stays scripted
    // for the second client too, which keeps its call in flight long enough to be cancelled.
    peer->Script("/api/v1/startscanrun", AgentAnswer{200, "", std::chrono::seconds(30)});
    httpclient::Options limits;
    limits.timeout = std::chrono::milliseconds(300);
    auto quick = Client(limits);
    const errs::Error err = quick->StartScanRun(peer->Address(), 1, false, {}, false, "");
    ASSERT_EQ(CodeText(err), "ErrContactingAgentFailed") << err.Text();
    EXPECT_NE(err.Text().find("timed out"), std::string::npos) << err.Text();

    auto client = Client();
    // The call blocks until it is answered or abandoned, so it runs on its own thread while this
    // one cancels. The peer has already counted the timed-out request, which is why the wait below
    // is for two.
    auto call = std::async(std::launch::async,
                           [&] { return client->StartScanRun(peer->Address(), 2, false, {}, false, ""); });
    // Cancel only once the request is at the peer, so the call in flight is what is abandoned.
    while (peer->Requests().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client->Cancel();
    const errs::Error cancelled = call.get();
    EXPECT_EQ(CodeText(cancelled), "ErrContactingAgentFailed");
    EXPECT_NE(cancelled.Text().find("abandoned"), std::string::npos) << cancelled.Text();
    EXPECT_EQ(CodeText(client->StopScanRun(peer->Address(), 2)), "ErrContactingAgentFailed");
    // Still two: the stop after Cancel failed inside the client without reaching the peer.
    EXPECT_EQ(peer->Requests().size(), 2u);
}

// One client serves several threads at once, each call getting its own answer.
TEST_F(AgentClientTest, ConcurrentCallsShareTheClient) {
    AgentPeerOptions options = TLSPeer(pki_.CaPem(), serverId_);
    // The answer is built from the run id in the request, so answers mixed up between threads
    // would show as a wrong id. A fixed script could not reveal that.
    options.responder = [](const testsupport::AgentRequest& request) {
        agentclient::ScannerJobStatusRequestT asked;
        if (json::Unmarshal(request.body, asked)) return AgentAnswer{400, "bad body"};
        return AgentAnswer{200, json::Marshal(agentclient::JobStatusResponseT{asked.RunID, "running"})};
    };
    AgentPeer peer(std::move(options));
    auto client = Client();
    constexpr int kThreads = 4, kCalls = 10;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while the thread runs. The rest may be
        // captured by reference: `workers` is declared after the peer and the client, so it is
        // destroyed first, and a future from std::async waits for its task when destroyed.
        workers.push_back(std::async(std::launch::async, [&, t] {
            int right = 0;
            for (int i = 0; i < kCalls; ++i) {
                // Gives each call its own id as long as kCalls stays at 1000 or less: thread 3,
                // call 9 asks for 3009.
                const uint64_t runID = static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(i);
                auto [status, err] = client->GetJobStatusScanner("agent1", peer.Address(), runID);
                if (!err && status.runID == runID) ++right;
            }
            return right;
        }));
    }
    // `get` waits for each thread, so all 40 requests have been made before they are counted
    // below.
    for (auto& w : workers) EXPECT_EQ(w.get(), kCalls);
    EXPECT_EQ(peer.Requests().size(), static_cast<size_t>(kThreads * kCalls));
}

// Start and stop leave the agent's answer unread, and nothing of it reaches the log.
TEST_F(AgentClientTest, StartAndStopAnswersStayOutOfTheLog) {
    // Captures at debug level, so that the most detailed lines are searched as well.
    testsupport::LogCapture log("debug");
    auto peer = StartPeer();
    auto client = Client();
    for (int status : {200, 405, 500}) {
        peer->Script("/api/v1/startscanrun", AgentAnswer{status, "secret-start-answer"});
        peer->Script("/api/v1/stopscanrun", AgentAnswer{status, "secret-stop-answer"});
        (void)client->StartScanRun(peer->Address(), 1, false, {}, false, "");
        (void)client->StopScanRun(peer->Address(), 1);
    }
    EXPECT_EQ(log.Text().find("secret"), std::string::npos) << log.Text();
    // Finding the lines that do belong in the log shows that the capture works; without this, an
    // empty log would pass the search for "secret".
    EXPECT_NE(log.Text().find("Starting scan with configuration values"), std::string::npos);
    EXPECT_NE(log.Text().find("Error while stopping scanner on " + peer->Address() +
                              " : ErrNoRunningJobs: Error while performing request to stop scanner on : "),
              std::string::npos)
        << log.Text();
}

// No answer of an agent reaches the process's standard output, which is the service's log stream:
// the library writes bodies there unless told otherwise.
TEST_F(AgentClientTest, AnswersNeverReachStandardOutput) {
    // Takes the service's own log lines away from standard output, so that whatever lands in the
    // file below was written by something else.
    testsupport::LogCapture log;
    auto peer = StartPeer();
    auto client = Client();
    peer->Script("/api/v1/startscanrun", AgentAnswer{200, "secret-start-answer"});
    peer->Script("/api/v1/stopscanrun", AgentAnswer{500, "secret-stop-answer"});
    peer->Script("/api/v1/scannerstatus", AgentAnswer{200, R"({"runId":7,"status":"secret-status"})"});
    const fs::path captured = dir_ / "stdout";
    // Text that gtest has buffered must leave before the descriptor is switched, or it would end
    // up in the captured file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Switching the descriptor itself, not a C++ stream, also catches what a library writes
    // through C stdio or directly.
    ASSERT_GE(::dup2(file, STDOUT_FILENO), 0);
    // Results are only stored while the output is redirected and are checked after it is restored,
    // since gtest prints its failure messages to standard output.
    const errs::Error startErr = client->StartScanRun(peer->Address(), 7, false, {}, false, "");
    const errs::Error stopErr = client->StopScanRun(peer->Address(), 7);
    auto [status, statusErr] = client->GetJobStatusScanner("agent1", peer->Address(), 7);
    // Pushes what the calls left in the C buffer into the file. After the restore it would go to
    // the real output and the test would miss it.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(file);
    EXPECT_FALSE(startErr) << startErr.Text();
    EXPECT_TRUE(stopErr);
    EXPECT_FALSE(statusErr) << statusErr.Text();
    EXPECT_EQ(status.status, "secret-status");
    std::ifstream in(captured);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "");
}

// A redirect is a failed call, never followed to the server it names.
TEST_F(AgentClientTest, RedirectsAreNotFollowed) {
    auto target = StartPeer();
    auto peer = StartPeer();
    for (const char* path : {"/api/v1/startscanrun", "/api/v1/stopscanrun", "/api/v1/scannerstatus"}) {
        AgentAnswer moved{302, ""};
        // The target is a working peer with a trusted certificate, so a redirect that was followed
        // would succeed and leave a request there.
        moved.headers["Location"] = "https://" + target->Address() + path;
        peer->Script(path, moved);
    }
    auto client = Client();
    const errs::Error startErr = client->StartScanRun(peer->Address(), 3, false, {}, false, "");
    EXPECT_EQ(startErr.Text(), "Falied response code for " + peer->Address() + " : status - 302");
    EXPECT_EQ(CodeText(client->StopScanRun(peer->Address(), 3)), "ErrContactingAgentFailed");
    auto [status, statusErr] = client->GetJobStatusScanner("agent1", peer->Address(), 3);
    const auto* peerErr = statusErr.As<errs::PeerServiceErrorT>();
    ASSERT_NE(peerErr, nullptr) << statusErr.Text();
    EXPECT_EQ(peerErr->GetHTTPError(), 302);
    EXPECT_EQ(peer->Requests().size(), 3u);
    EXPECT_TRUE(target->Requests().empty());
}

// A stored address that is not a host and port is refused before any request, with each
// operation's own failure and the reason as its cause.
TEST_F(AgentClientTest, RefusedAddressesAreNeverCalled) {
    testsupport::LogCapture log;
    auto client = Client();
    for (const std::string address : {"evil.example/x?", "host:0", "[::1", "user@host:80"}) {
        SCOPED_TRACE(address);
        // The three calls run while the array is built, in the order written. A stop refused for
        // its address has the same message as a start, whereas one that fails by its status says
        // "Error while performing request to stop scanner on : ".
        const struct {
            const char* name;
            errs::Error err;
            std::string message;
        } calls[] = {
            {"start", client->StartScanRun(address, 3, false, {}, false, ""),
             "Error while starting scanner on : " + address},
            {"stop", client->StopScanRun(address, 3), "Error while starting scanner on : " + address},
            {"status", client->GetJobStatusScanner("agent1", address, 3).err,
             "Error generating job status request for Agent: agent1"},
        };
        for (const auto& c : calls) {
            // Fatal, because a code name can only come from an ErrorT, which makes the pointer
            // taken next non-null.
            ASSERT_EQ(CodeText(c.err), "ErrContactingAgentFailed") << c.name << ": " << c.err.Text();
            const auto* e = c.err.As<errs::ErrorT>();
            EXPECT_EQ(e->Message(), c.message) << c.name;
            ASSERT_EQ(e->OrigErrs().size(), 1u) << c.name;
            EXPECT_NE(e->OrigErrs()[0].Text().find("agent address"), std::string::npos)
                << c.name << ": " << e->OrigErrs()[0].Text();
        }
        EXPECT_NE(log.Text().find("Error while starting scanner on " + address + " : "), std::string::npos)
            << log.Text();
    }
}

// An address that never answers the connection, as a host that drops packets: the call ends at
// the connect limit, not at the whole call's. A listening socket whose queue is full has the
// kernel drop further connection attempts unanswered.
TEST_F(AgentClientTest, ConnectLimitEndsACallToAnAddressThatNeverAnswers) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname reads it back below
    // for the address.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The one connection the queue holds, never accepted.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    // Completes although nobody accepts: the kernel finishes the handshake itself and leaves the
    // connection in the queue, which is then full for the client's attempt.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    httpclient::Options limits;
    // The limits lie far apart so that the 60-second wait below can tell them apart: the connect
    // limit of 300 ms ends well before it, the whole call's 120 seconds well after.
    limits.timeout = std::chrono::seconds(120);
    limits.connectTimeout = std::chrono::milliseconds(300);
    auto client = Client(limits);
    auto call = std::async(std::launch::async,
                           [&] { return client->StartScanRun(address, 1, false, {}, false, ""); });
    // Far short of the whole call's limit, which a missing connect limit would wait out.
    const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Without this a failing run would sit in `get` until the whole call's limit. `ended` is
    // checked only after the sockets are closed, because a fatal assertion leaves the function at
    // once.
    if (!ended) client->Cancel();
    const errs::Error err = call.get();
    ::close(filler);
    ::close(listener);
    ASSERT_TRUE(ended) << "the call waited past the connect limit";
    EXPECT_EQ(CodeText(err), "ErrContactingAgentFailed") << err.Text();
    // The library words a connect timeout by where it noticed it: "Timeout was reached", "Connection
    // timeout after", "timed out".
    std::string text = err.Text();
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos)
        << err.Text();
}

// With plain HTTP chosen, the warning is logged and agents are called without TLS.
TEST_F(AgentClientTest, PlainHTTP) {
    // Must exist before the client is made, since NewAgentClient is what logs the warning.
    testsupport::LogCapture log;
    auto peer = std::make_unique<AgentPeer>(PlainPeer());
    fs::remove_all(dir_);  // no TLS files needed
    auto [client, err] = agentclient::NewAgentClient(true, {dir_.string()}, {});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(client->Scheme(), "http://");
    EXPECT_NE(log.Text().find("level=\"warning\" msg=\"All communications switched from secure(https) to "
                              "insecure(http)\""),
              std::string::npos)
        << log.Text();
    EXPECT_FALSE(client->StartScanRun(peer->Address(), 1, false, {}, false, ""));
    ASSERT_EQ(peer->Requests().size(), 1u);
    EXPECT_EQ(peer->Requests()[0].clientSubject, "");
}

}  // namespace
