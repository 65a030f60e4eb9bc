// Starts the built collector and checks its life cycle from outside: the log lines of start-up and
// shutdown, the signals, the diagnostics listener and the exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "db/local_store.h"
#include "e2e/process.h"
#include "json/json.h"
#include "model/records.h"
#include "support/agent_peer.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/policy_peer.h"
#include "support/ports.h"
#include "support/random.h"
#include "support/raw_client.h"
#include "support/stack.h"
#include "support/tokens.h"
#include "tokencheck/tokencheck.h"
#include "zkstore/settings_tree.h"
#include "zkstore/zkstore.h"

namespace {

using e2e::CollectorProcess;

std::map<std::string, std::string> BaseEnv(uint16_t diagPort, uint16_t restPort = 0) {
    if (restPort == 0) restPort = testsupport::FreePort();
    return {{"COLLECTOR_DIAG_PORT", std::to_string(diagPort)}, {"COLLECTOR_PORT", std::to_string(restPort)}};
}

// True when `want` appears in `msgs` in this order (other lines may stand between).
bool InOrder(const std::vector<std::string>& msgs, const std::vector<std::string>& want) {
    size_t i = 0;
    for (const auto& m : msgs) {
        if (i < want.size() && m == want[i]) ++i;
    }
    return i == want.size();
}

bool WaitDiagReady(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::HttpRequest(port, "GET", "/debug/pprof/cmdline").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The message values of the lines, in order.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const auto at = l.find("msg=\"");
        if (at == std::string::npos) continue;
        const auto end = l.find('"', at + 5);
        out.push_back(l.substr(at + 5, end - at - 5));
    }
    return out;
}

// A start that fails: status 1, the step's fatal line last, and none of the shutdown.
void ExpectFatalExit(CollectorProcess& proc, const std::string& fatal,
                     std::chrono::milliseconds within = std::chrono::seconds(30)) {
    EXPECT_EQ(proc.WaitExit(within), 1);
    const auto msgs = Messages(proc.Lines());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind(fatal, 0), 0u) << msgs.back();
    EXPECT_NE(proc.Lines().back().find("level=\"fatal\""), std::string::npos);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "OLTA Collector Service stopped successfully..."), 0);
}

bool WaitAlive(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The binary runs in the collector's run directory of the local stack, with the stored log level
// at debug so that every line of the life cycle shows.
class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        if (runDir == nullptr || std::getenv("ZK_URI") == nullptr)
            GTEST_SKIP() << "the local stack is not up";
        runDir_ = runDir;
        std::filesystem::current_path(runDir_);
        ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "debug"));
    }
    void TearDown() override {
        if (!runDir_.empty()) (void)testsupport::StackStore().SetConfigParam("loglevel", "error");
    }
    std::string runDir_;
};

TEST_F(Startup, RunsUntilSignalledThenShutsDownInOrder) {
    const uint16_t diagPort = testsupport::FreePort();
    const uint16_t restPort = testsupport::FreePort();
    CollectorProcess proc(BaseEnv(diagPort, restPort), runDir_, e2e::Outputs::kStdoutAndStderr);
    ASSERT_TRUE(WaitDiagReady(diagPort));
    const auto cmdline = testsupport::HttpRequest(diagPort, "GET", "/debug/pprof/cmdline");
    EXPECT_NE(cmdline.body.find("collector"), std::string::npos);
    ASSERT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());
    EXPECT_EQ(testsupport::HttpRequest(restPort, "GET", "/api/v2/collector/isalive").status, 405);

    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(), 0);
    const auto msgs = Messages(proc.Lines());
    // Start-up in its order; at exit the REST server stops before the pool, then the store, then
    // the diagnostics listener, and the last line closes the log.
    EXPECT_TRUE(InOrder(msgs,
                        {
                            "Starting OLTA Collector Service...",
                            "Database [OLTAInsights] and associated components are initialized properly.",
                            "collector Pool Inited with workers=5\\n",
                            "Starting OLTA collector",
                            "Shutting down OLTA Collector Service.",
                            "Error initializing HTTP web server, exiting, err: http: Server closed",
                            "Received stop request",
                            "collector Brokers Pool stopped",
                            "Collector DB connections closed.",
                            "http: Server closed",
                            "OLTA Collector Service stopped successfully...",
                        }))
        << ::testing::PrintToString(msgs);
    EXPECT_EQ(msgs.back(), "OLTA Collector Service stopped successfully...");
    EXPECT_EQ(testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").error,
              "connection refused");
    // Both outputs hold only the service's lines, and at debug every line names its source.
    for (const auto& l : proc.Lines()) {
        EXPECT_TRUE(testsupport::IsServiceLogLine(l)) << l;
        EXPECT_NE(l.find(" source=\""), std::string::npos) << l;
    }
    EXPECT_EQ(proc.Lines().at(0).rfind("level=\"info\" msg=\"Starting OLTA Collector Service...\" "
                                       "source=\"collector.cpp:app::Collector::Start:",
                                       0),
              0u)
        << proc.Lines().at(0);
}

TEST_F(Startup, SignalsAreQueuedAndASecondChangesNothing) {
    const uint16_t diagPort = testsupport::FreePort();
    CollectorProcess proc(BaseEnv(diagPort), runDir_);
    // Once the diagnostics listener answers, the signals are queued rather than fatal.
    ASSERT_TRUE(WaitDiagReady(diagPort));
    proc.Signal(SIGINT);
    proc.Signal(SIGTERM);
    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(), 0);
    const auto msgs = Messages(proc.Lines());
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Shutting down OLTA Collector Service."), 1);
    EXPECT_EQ(msgs.back(), "OLTA Collector Service stopped successfully...");
}

// A listener whose port is taken is logged and the service goes on, serving on its other port
// until its signal.
TEST_F(Startup, PortTakenIsLoggedAndServiceRuns) {
    const struct {
        const char* name;
        bool diagTaken;    // else the REST port is taken
        std::string line;  // the log line that reports it; "%d" stands for the taken port
    } cases[] = {
        {"diagnostics", true, "listen tcp :%d: bind"},
        {"REST", false, "Error initializing HTTP web server, exiting, err: listen tcp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HoldPort taken;
        ASSERT_NE(taken.Port(), 0);
        const uint16_t diagPort = c.diagTaken ? taken.Port() : testsupport::FreePort();
        const uint16_t restPort = c.diagTaken ? testsupport::FreePort() : taken.Port();
        CollectorProcess proc(BaseEnv(diagPort, restPort), runDir_);
        std::string line = c.line;
        if (const auto at = line.find("%d"); at != std::string::npos) {
            line.replace(at, 2, std::to_string(taken.Port()));
        }
        ASSERT_TRUE(proc.WaitForLine(line));
        EXPECT_TRUE(c.diagTaken ? WaitAlive(restPort) : WaitDiagReady(diagPort));
        // Still running: it waits for its signal.
        EXPECT_EQ(proc.WaitExit(std::chrono::milliseconds(300)), -1);
        proc.Signal(SIGTERM);
        EXPECT_EQ(proc.WaitExit(), 0);
        const auto msgs = Messages(proc.Lines());
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back(), "OLTA Collector Service stopped successfully...");
    }
}

// A step of start-up that fails logs one fatal line, its last, and ends the process with status 1
// without the shutdown sequence.
TEST_F(Startup, FailedStepExitsWithStatusOneAndNoShutdown) {
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string fatal;  // how the last line's message begins
    } cases[] = {
        {"no key files", {{"OLTA_CERTS_DIR", "/nonexistent/keys"}}, "Failed to initialize the verify keys"},
        {"no wrapped product key under the server's name",
         {{"UUID", "e2e-missing-" + std::to_string(::getpid())}},
         "Failed to initialize the OLTA key"},
        {"database refuses connections",
         {{"DB_URI", "127.0.0.1:" + std::to_string(testsupport::FreePort())}},
         "Error initializing DB, exiting, err: ErrInitDBFailed: Unable to create Database OLTAInsights"},
        {"database name that would change the statement",
         {{"COLLECTOR_DB_NAME", "x;DROP DATABASE y"}},
         // The name is quoted in the message, and the quote ends the message as Messages reads it.
         "Error initializing DB, exiting, err: ErrInitDBFailed: Invalid database name "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = BaseEnv(testsupport::FreePort());
        env.insert(c.env.begin(), c.env.end());
        CollectorProcess proc(env, runDir_);
        ExpectFatalExit(proc, c.fatal);
    }
}

// A database the upgrades cannot bring up to date, or whose agents the scheduler cannot read, ends
// the start at that step, before anything serves: status 1, the step's fatal line last, no
// shutdown.
TEST_F(Startup, FailedUpgradeOrSchedulerExitsWithStatusOneAndNoShutdown) {
    const struct {
        const char* name;
        std::vector<std::string> sql;
        std::string fatal;
    } cases[] = {
        {"first layout's statuses cannot be read",
         {"CREATE TABLE statussummary (x INT)"},
         "Error while migrating collector DB from sp1 to sp2, exiting, err: ErrDBAccessFailed: Getting "
         "existing "
         "status summary from sp1 DB failed"},
        {"shared file table cannot be read",
         {"CREATE TABLE fileinfo (volumeid VARCHAR(10))", "INSERT INTO fileinfo VALUES ('v1')"},
         "Error while updating collector DB from sp2 to sp2 update 1, exiting, err: ErrDBAccessFailed: "
         "Getting "
         "existing file info from sp2 db failed"},
        // The agents' FDNs are still checked (that query does not need the column).
        {"agents' schedules cannot be read",
         {"ALTER TABLE scanner_agents DROP COLUMN schedule"},
         "Error initializing scheduler in collector, exiting, err: Error during scheduler initialization: "
         "ErrDBAccessFailed: Getting agents from agent table failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::LocalStore own{"collector_test_up_" + testsupport::RandomHex(8)};
        ASSERT_FALSE(own.Init());
        for (const auto& sql : c.sql) ASSERT_FALSE(own.store.Connections()->Exec(sql).err) << sql;
        auto env = BaseEnv(testsupport::FreePort());
        env["COLLECTOR_DB_NAME"] = own.settings.name;
        CollectorProcess proc(env, runDir_);
        ExpectFatalExit(proc, c.fatal);
    }
}

// The agent client is built before the service's own start-up: without its CA file the process
// ends at once with status 1 and one fatal line, which carries the cause.
TEST_F(Startup, MissingAgentCAFileEndsTheStart) {
    const std::filesystem::path workDir =
        std::filesystem::temp_directory_path() / ("collector-no-ca-" + std::to_string(::getpid()));
    std::filesystem::remove_all(workDir);
    std::filesystem::create_directories(workDir);
    std::filesystem::copy(std::filesystem::path(runDir_) / "certs", workDir / "certs",
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove(workDir / "certs/rootCAs/SSCert.pem");
    auto env = BaseEnv(testsupport::FreePort());
    env["OLTA_CERTS_DIR"] = runDir_ + "/keys";
    CollectorProcess proc(env, workDir.string());
    EXPECT_EQ(proc.WaitExit(), 1);
    std::filesystem::remove_all(workDir);
    const auto msgs = Messages(proc.Lines());
    ASSERT_GE(msgs.size(), 1u);
    EXPECT_EQ(msgs.back(), "Failed to initialize HTTPs client.");
    const std::string last = proc.Lines().back();
    EXPECT_NE(last.find("level=\"fatal\""), std::string::npos);
    EXPECT_NE(last.find(" error=\"Error reading file certs/rootCAs/SSCert.pem, err: open "
                        "certs/rootCAs/SSCert.pem: "),
              std::string::npos)
        << last;
    for (const auto& l : proc.Lines()) EXPECT_EQ(l.find("level=\"error\""), std::string::npos) << l;
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Starting OLTA Collector Service..."), 0);
}

// Secure mode towards a broker whose certificate, from the trusted authority, names another host:
// every attempt is refused by the host-name check, and the producer's step ends the start. (The
// service's TLS files are ZooKeeper's too, so a missing one ends the start at that step first; the
// producer's own lines for them are checked in process.)
TEST_F(Startup, ABrokerCertificateForAnotherHostEndsTheStart) {
    const char* misnamedURI = std::getenv("KAFKA_MISNAMED_URI");
    if (misnamedURI == nullptr) GTEST_SKIP() << "the local stack has no misnamed Kafka listener";
    auto env = BaseEnv(testsupport::FreePort());
    env["KAFKA_URI"] = misnamedURI;
    env["KAFKA_SECURE_MODE"] = "yes";
    CollectorProcess proc(env, runDir_);
    // Three attempts, each waiting up to 10 s for the cluster and 3 s after.
    ExpectFatalExit(proc, "Error while getting kafka producer, exiting, err: ", std::chrono::seconds(90));
    const auto msgs = Messages(proc.Lines());
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                            [](const std::string& m) {
                                return m.rfind("Error while initializing kafka sync producer, ", 0) == 0;
                            }),
              1)
        << ::testing::PrintToString(msgs);
    EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](const std::string& m) {
        return m.find("certificate verify failed") != std::string::npos;
    })) << ::testing::PrintToString(msgs);
}

// The ZooKeeper client's own lines, here about a server that refuses connections, come out in the
// service's format with the rest; nothing of the client's own format reaches either output.
TEST_F(Startup, ZooKeeperClientLinesAreInTheServiceFormat) {
    auto env = BaseEnv(testsupport::FreePort());
    env["ZK_URI"] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    CollectorProcess proc(env, runDir_, e2e::Outputs::kStdoutAndStderr);
    ASSERT_TRUE(proc.WaitForLine("msg=\"zookeeper client: ")) << ::testing::PrintToString(proc.Lines());
    for (const auto& line : proc.Lines()) EXPECT_TRUE(testsupport::IsServiceLogLine(line)) << line;
}

// COLLECTOR_LOG_FORMAT=json: the same life cycle, every line on standard output one JSON object
// with its time, level, message and, at debug, its source; a refused token's line names the caller.
TEST_F(Startup, JsonLinesFromStartToStop) {
    const uint16_t restPort = testsupport::FreePort();
    auto env = BaseEnv(testsupport::FreePort(), restPort);
    env["COLLECTOR_LOG_FORMAT"] = "json";
    CollectorProcess proc(env, runDir_);
    ASSERT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());
    EXPECT_EQ(testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/detaileddata").status, 401);
    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(), 0);
    std::vector<std::string> msgs;
    bool refusalNamesClient = false;
    for (const auto& l : proc.Lines()) {
        const auto members = testsupport::ServiceJsonLogLine(l);
        ASSERT_TRUE(members) << l;
        EXPECT_EQ(members->count("source"), 1u) << l;
        msgs.push_back(members->at("msg"));
        if (members->at("msg") == "/api/v2/collector/detaileddata" && members->count("client") == 1) {
            refusalNamesClient = members->at("client").rfind("127.0.0.1:", 0) == 0 &&
                                 members->at("module") == "AREST" && members->at("level") == "error";
        }
    }
    EXPECT_TRUE(refusalNamesClient) << ::testing::PrintToString(proc.Lines());
    EXPECT_TRUE(InOrder(msgs,
                        {
                            "Starting OLTA Collector Service...",
                            "Database [OLTAInsights] and associated components are initialized properly.",
                            "collector Pool Inited with workers=5\n",
                            "Starting OLTA collector",
                            "Shutting down OLTA Collector Service.",
                            "Received stop request",
                            "OLTA Collector Service stopped successfully...",
                        }))
        << ::testing::PrintToString(msgs);
    EXPECT_EQ(msgs.back(), "OLTA Collector Service stopped successfully...");
}

// The client libraries' own lines, here about servers that refuse connections, come out as JSON
// with the rest, under their module words; nothing else reaches either output.
TEST_F(Startup, ClientLibraryLinesAreJsonToo) {
    struct Case {
        std::string name;
        std::string variable;
        std::string msgPrefix;
        std::string module;
    };
    const Case cases[] = {
        {"ZooKeeper", "ZK_URI", "zookeeper client: ", "OLTACONFIG"},
        {"librdkafka", "KAFKA_URI", "kafka: ", "MESSAGE QUEUE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = BaseEnv(testsupport::FreePort());
        env["COLLECTOR_LOG_FORMAT"] = "json";
        env[c.variable] = "127.0.0.1:" + std::to_string(testsupport::FreePort());
        CollectorProcess proc(env, runDir_, e2e::Outputs::kStdoutAndStderr);
        ASSERT_TRUE(proc.WaitForLine("\"msg\":\"" + c.msgPrefix, std::chrono::seconds(40)))
            << ::testing::PrintToString(proc.Lines());
        bool found = false;
        for (const auto& line : proc.Lines()) {
            const auto members = testsupport::ServiceJsonLogLine(line);
            ASSERT_TRUE(members) << line;
            if (members->at("msg").rfind(c.msgPrefix, 0) == 0) {
                found = true;
                EXPECT_EQ(members->count("module") == 1 ? members->at("module") : "", c.module) << line;
            }
        }
        EXPECT_TRUE(found);
    }
}

// OLTA_NOHTTPS=true: the warning comes before the service's first line, and the service serves.
TEST_F(Startup, PlainHTTPTowardsAgentsIsWarnedAndServes) {
    const uint16_t restPort = testsupport::FreePort();
    auto env = BaseEnv(testsupport::FreePort(), restPort);
    env["OLTA_NOHTTPS"] = "true";
    CollectorProcess proc(env, runDir_);
    ASSERT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());
    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(), 0);
    EXPECT_TRUE(
        InOrder(Messages(proc.Lines()),
                {"All communications switched from secure(https) to insecure(http)",
                 "Starting OLTA Collector Service...", "OLTA Collector Service stopped successfully..."}))
        << ::testing::PrintToString(Messages(proc.Lines()));
}

// What once ended the process or made it take gigabytes, sent to the built binary: it answers each
// and goes on serving. A closed peer connection cannot end it either: SIGPIPE is ignored.
TEST_F(Startup, HostileRequestsLeaveTheServiceRunning) {
    const uint16_t diagPort = testsupport::FreePort();
    const uint16_t restPort = testsupport::FreePort();
    CollectorProcess proc(BaseEnv(diagPort, restPort), runDir_);
    ASSERT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());

    std::ifstream status("/proc/" + std::to_string(proc.Pid()) + "/status");
    std::string line;
    uint64_t ignored = 0;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    EXPECT_NE(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE is not ignored";

    // A token the service accepts, minted with the stack's product key as an operator would.
    const std::string productKey = testsupport::StackProductKey();
    ASSERT_FALSE(productKey.empty());
    const std::string token = tokencheck::MintHS256(
        R"({"type":"sauth","roles":"server","exp":)" + std::to_string(std::time(nullptr) + 600) + "}",
        productKey);
    auto chunkOf = [](size_t records) {
        std::string body = R"({"volumeID":"e2e-hostile","files":[)";
        body.reserve(body.size() + records * 3 + 2);
        for (size_t i = 0; i < records; ++i) body += i ? ",{}" : "{}";
        return body + "]}";
    };
    const std::string big(70000, 'a');
    const std::string health = "POST /api/v2/collector/isalive HTTP/1.1\r\nHost: x\r\n";
    const std::string chunkHead =
        "POST /api/v2/collector/detaileddata HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: "
        "Bearer " +
        token + "\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string answer;
    } cases[] = {
        {"long header value", health + "X-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
        {"long authorization", health + "Authorization: " + std::string(800000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"long trailer", health + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + big + "\r\n\r\n",
         "HTTP/1.1 431 "},
        {"body over the limit", health + "Content-Length: 67108865\r\n\r\n", "HTTP/1.1 413 "},
        {"4 million empty records",
         [&] {
             const std::string body = chunkOf(4000000);
             return chunkHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
         }(),
         "HTTP/1.1 413 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = testsupport::Exchange(restPort, c.request);
        EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got.substr(0, 300);
        EXPECT_EQ(testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").status, 200);
    }
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.WaitExit(), 0);
}

namespace agents {

// The agent registry through the binary: rows without an FDN are completed from the policy service
// at start-up (a policy service that cannot be reached ends the start, except at the panic level),
// and an agent registers through its route with the stored default schedule.
class AgentStartup : public Startup {
  protected:
    void SetUp() override {
        Startup::SetUp();
        if (runDir_.empty()) return;
        ASSERT_TRUE(tree_.Open());
        ASSERT_FALSE(tree_.Put(testsupport::SettingsTree::DefaultPath(),
                               R"({"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"daily",)"
                               R"("startdate":"","starttime":"3600","duration":"60"}})"));
        ASSERT_FALSE(local_.Init());
        tag_ = "e2eagt" + std::to_string(::getpid()) + "-" + testsupport::RandomHex(6);
    }
    void TearDown() override {
        if (local_.store.Connections() != nullptr && !tag_.empty()) {
            const std::string like = tag_ + "%";
            const db::Value args[] = {like, like};
            (void)local_.store.Connections()->Exec(
                "DELETE FROM runhistory WHERE resid IN (SELECT resid FROM scanner_agents WHERE name LIKE ? "
                "OR fdn "
                "LIKE ?)",
                args);
            (void)local_.store.Connections()->Exec(
                "DELETE FROM scanner_agents WHERE name LIKE ? OR fdn LIKE ?", args);
        }
        Startup::TearDown();
    }
    std::string Fdn(const std::string& name) {
        const db::Value args[] = {name};
        auto [rows, err] =
            local_.store.Connections()->Query("SELECT fdn, schedule FROM scanner_agents WHERE name=?", args);
        if (err || !rows->Next()) return "no row";
        return rows->Text(0).value.value_or("NULL") + "|" + rows->Text(1).value.value_or("NULL");
    }

    testsupport::SettingsTree tree_;
    dbtest::LocalStore local_;
    std::string tag_;
};

TEST_F(AgentStartup, MissingFDNsAreRepairedAndAgentsRegister) {
    const std::string orphan = tag_ + "-orphan";
    model::ServerMetadataJSON row;
    row.Name = orphan;
    row.Host = orphan;
    ASSERT_FALSE(local_.store.Agents().AddAgent(row).err);

    {
        SCOPED_TRACE("policy service unreachable");
        auto env = BaseEnv(testsupport::FreePort());
        env["POLICY_URL"] = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
        CollectorProcess proc(env, runDir_);
        EXPECT_EQ(proc.WaitExit(), 1);
        const auto msgs = Messages(proc.Lines());
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs.back().rfind("Error while checking missing fdn err :", 0), 0u) << msgs.back();
    }
    {
        SCOPED_TRACE("policy service unreachable, level panic");
        ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "panic"));
        const uint16_t restPort = testsupport::FreePort();
        auto env = BaseEnv(testsupport::FreePort(), restPort);
        env["POLICY_URL"] = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
        CollectorProcess proc(env, runDir_);
        EXPECT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());
        proc.Signal(SIGTERM);
        EXPECT_EQ(proc.WaitExit(), 0);
        ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "debug"));
    }
    {
        SCOPED_TRACE("policy service knows the agent");
        testsupport::PolicyPeer policy;
        policy.Answer(orphan,
                      {200, R"({"Name":")" + orphan + R"(","Host":"h:1","Fdn":")" + tag_ + R"(-fdn"})", {}});
        const uint16_t restPort = testsupport::FreePort();
        auto env = BaseEnv(testsupport::FreePort(), restPort);
        env["POLICY_URL"] = policy.BaseURL();
        CollectorProcess proc(env, runDir_);
        ASSERT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());
        EXPECT_EQ(Fdn(orphan).substr(0, tag_.size() + 4), tag_ + "-fdn");

        const std::string token =
            testsupport::HS256(testsupport::Claims("sauth", "server"), testsupport::StackProductKey());
        const std::string agent = tag_ + "-new";
        testsupport::HttpConnection conn(restPort);
        const auto reply =
            conn.Request("POST", "/api/v2/collector/scnregsiter",
                         R"({"servername":")" + agent + R"(","host_uri":")" + agent +
                             R"(","port":"7443","fqdn":")" + agent + R"(.example","isserver":true})",
                         {{"Authorization", "Bearer " + token}});
        EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
        EXPECT_EQ(Fdn(agent), agent + ".example|" +
                                  R"({"type":"daily","startdate":"","starttime":"3600","duration":"60"})");
        proc.Signal(SIGTERM);
        EXPECT_EQ(proc.WaitExit(), 0);
    }
}

// One run as operators and agents make it, through the binary: an agent registers (reached over
// plain HTTP here), an operator starts its run, the agent reports the end, the status route tells
// it, and the service then shuts down in order with the job manager and the scheduler stopped.
TEST_F(AgentStartup, RunStartedReportedAndReadBack) {
    testsupport::AgentPeerOptions plain;
    plain.tls = false;
    testsupport::AgentPeer agentPeer(plain);
    const uint16_t restPort = testsupport::FreePort();
    auto env = BaseEnv(testsupport::FreePort(), restPort);
    env["OLTA_NOHTTPS"] = "true";
    CollectorProcess proc(env, runDir_);
    ASSERT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());
    auto post = [&](const std::string& role, const std::string& path, const std::string& body) {
        testsupport::HttpConnection conn(restPort);
        const std::string token =
            testsupport::HS256(testsupport::Claims("sauth", role), testsupport::StackProductKey());
        return conn.Request("POST", path, body, {{"Authorization", "Bearer " + token}});
    };
    const std::string agent = tag_ + "-run";
    const auto registered = post("server", "/api/v2/collector/scnregsiter",
                                 R"({"servername":")" + agent + R"(","host_uri":"localhost","port":")" +
                                     std::to_string(agentPeer.Port()) + R"(","fqdn":")" + agent +
                                     R"(.example","isserver":true})");
    ASSERT_EQ(registered.status, 200) << registered.body << registered.error;

    const auto started = post("executeadmin", "/api/v1/collector/scnrstart", R"({"hostname":"localhost"})");
    ASSERT_EQ(started.status, 200) << started.body;
    const auto requests = agentPeer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/startscanrun");
    const auto at = requests[0].body.find("\"scannerrunid\":");
    ASSERT_NE(at, std::string::npos) << requests[0].body;
    const std::string run = std::to_string(std::stoul(requests[0].body.substr(at + 15)));
    EXPECT_NE(requests[0].body.find("\"incrementalscan\":false"), std::string::npos) << "the default says no";

    const auto reported =
        post("server", "/api/v2/collector/updatescannerrun",
             R"({"scannerrunID":)" + run + R"(,"endtime":1234,"status":"completed","description":"done"})");
    EXPECT_EQ(reported.status, 200) << reported.body;
    const auto status =
        post("readadmin", "/api/v1/collector/getscannerrunstatus", R"({"scannerrunID":)" + run + "}");
    ASSERT_EQ(status.status, 200) << status.body;
    model::ScannerRunStatusResp resp;
    ASSERT_FALSE(json::Unmarshal(status.body, resp)) << status.body;
    EXPECT_EQ(resp.AgentName, "localhost");
    EXPECT_EQ(resp.Status, "completed");
    EXPECT_EQ(resp.Description, "done");
    EXPECT_EQ(resp.EndTime, 1234);

    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(), 0);
    const auto msgs = Messages(proc.Lines());
    EXPECT_TRUE(InOrder(msgs,
                        {
                            "Starting OLTA collector",
                            "Started Job Manager in Collector ",
                            "Shutting down OLTA Collector Service.",
                            "Error initializing HTTP web server, exiting, err: http: Server closed",
                            "collector Brokers Pool stopped",
                            "Collector DB connections closed.",
                            "OLTA Collector Service stopped successfully...",
                        }))
        << ::testing::PrintToString(msgs);
}

}  // namespace agents

}  // namespace
