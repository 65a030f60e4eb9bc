// The binary's command line from outside: --version and --help answer and start nothing, any other
// argument is a usage error, and `check` reports the local stack one line per check, stopping at
// the first that fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "db/local_store.h"
#include "e2e/process.h"
#include "support/ports.h"
#include "support/random.h"
#include "support/temp_dir.h"

namespace {

using e2e::CollectorProcess;

// What `check` checks, in its order.
const std::vector<std::string> kChecks = {"settings",  "TLS files",   "agent client", "key files",
                                          "ZooKeeper", "product key", "database",     "brokers"};

// The check each line is about: the word after "ok " or "FAILED ", up to the colon.
std::string CheckOf(const std::string& line) {
    static const std::regex kLine(R"(^(ok|FAILED|warning) ([^:]+): .+$)");
    std::smatch m;
    return std::regex_match(line, m, kLine) ? m[2].str() : "<not a check line: " + line + ">";
}

// The service's settings pointed at ports and a journal that the test watches: a start, had it
// begun, would take the ports and make the journal directory.
struct Untouched {
    testsupport::TempDir dir;
    std::filesystem::path journal = dir.Path() / "journal";
    std::map<std::string, std::string> env = {
        {"COLLECTOR_JOURNAL_DIR", journal.string()},
        {"COLLECTOR_PORT", std::to_string(testsupport::FreePort())},
        {"COLLECTOR_DIAG_PORT", std::to_string(testsupport::FreePort())}};
};

TEST(CommandLine, VersionAndHelpAnswerAndStartNothing) {
    const struct {
        std::vector<std::string> args;
        std::string firstLine;  // a regular expression
    } cases[] = {
        {{"--version"},
         R"(collector [0-9]+\.[0-9]+\.[0-9]+ \(build ([0-9a-f]{12}|unknown|[A-Za-z0-9._+~-]+)\))"},
        {{"--help"}, R"(Usage: collector \[check \| --version \| --help\])"},
        {{"-h"}, R"(Usage: collector \[check \| --version \| --help\])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Untouched u;
        CollectorProcess proc(u.env, u.dir.Path().string(), e2e::Outputs::kApart, c.args);
        ASSERT_EQ(proc.WaitExit(), 0);
        const auto lines = proc.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.firstLine))) << lines[0];
        EXPECT_TRUE(proc.ErrLines().empty()) << ::testing::PrintToString(proc.ErrLines());
        for (const auto& l : lines) EXPECT_EQ(l.find("level="), std::string::npos) << l;
        EXPECT_FALSE(std::filesystem::exists(u.journal));
    }
}

// Every library the binary links is named with a release.
TEST(CommandLine, VersionNamesTheClientLibraries) {
    Untouched u;
    CollectorProcess proc(u.env, u.dir.Path().string(), e2e::Outputs::kApart, {"--version"});
    ASSERT_EQ(proc.WaitExit(), 0);
    const auto lines = proc.Lines();
    for (const std::string library :
         {"librdkafka", "ZooKeeper C client", "OpenSSL", "libcurl", "unixODBC", "Boost"}) {
        const bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return std::regex_match(l, std::regex(library + R"( [0-9]+\.[0-9]+.*)"));
        });
        EXPECT_TRUE(named) << library << " in " << ::testing::PrintToString(lines);
    }
}

TEST(CommandLine, AnyOtherArgumentIsAUsageErrorThatStartsNothing) {
    const std::vector<std::string> cases[] = {
        {"--bogus"}, {"serve"}, {""}, {"check", "now"}, {"--version", "--help"}, {"CHECK"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Untouched u;
        CollectorProcess proc(u.env, u.dir.Path().string(), e2e::Outputs::kApart, args);
        ASSERT_EQ(proc.WaitExit(), 2);
        EXPECT_TRUE(proc.Lines().empty()) << ::testing::PrintToString(proc.Lines());
        const auto err = proc.ErrLines();
        ASSERT_GE(err.size(), 3u);
        EXPECT_EQ(err[0].rfind("collector: ", 0), 0u) << err[0];
        EXPECT_NE(std::find(err.begin(), err.end(), "Usage: collector [check | --version | --help]"),
                  err.end());
        EXPECT_FALSE(std::filesystem::exists(u.journal));
    }
}

// `check` in the collector's run directory of the local stack.
class Check : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        if (runDir == nullptr || std::getenv("ZK_URI") == nullptr)
            GTEST_SKIP() << "the local stack is not up";
        runDir_ = runDir;
    }
    std::string runDir_;
};

// One line per check, in order; the run stops at the first that fails, with status 1. Each peer
// unreachable is found within its check's bounds (ZooKeeper's three 3-second attempts, one attempt
// of 10 s at the brokers).
TEST_F(Check, OneLinePerCheckAndTheFirstFailureEndsIt) {
    const uint16_t closed = testsupport::FreePort();
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::string failing;  // the check that fails; empty: none
    } cases[] = {
        {"the stack as it is", {}, ""},
        {"key files missing", {{"OLTA_CERTS_DIR", "/nonexistent/keys"}}, "key files"},
        {"ZooKeeper unreachable", {{"ZK_URI", "127.0.0.1:" + std::to_string(closed)}}, "ZooKeeper"},
        {"database unreachable", {{"DB_URI", "127.0.0.1:" + std::to_string(closed)}}, "database"},
        {"brokers unreachable", {{"KAFKA_URI", "127.0.0.1:" + std::to_string(closed)}}, "brokers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorProcess proc(c.env, runDir_, e2e::Outputs::kApart, {"check"});
        const int status = proc.WaitExit(std::chrono::seconds(60));
        std::vector<std::string> checked;
        const auto lines = proc.Lines();
        for (const auto& l : lines) {
            if (l.rfind("warning ", 0) != 0) checked.push_back(CheckOf(l));
        }
        const auto failingAt = std::find(kChecks.begin(), kChecks.end(), c.failing);
        const std::vector<std::string> want(kChecks.begin(),
                                            c.failing.empty() ? kChecks.end() : failingAt + 1);
        EXPECT_EQ(checked, want) << ::testing::PrintToString(lines);
        ASSERT_FALSE(lines.empty());
        if (c.failing.empty()) {
            EXPECT_EQ(status, 0);
            for (const auto& l : lines) EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(lines.back().rfind("FAILED " + c.failing + ": ", 0), 0u) << lines.back();
            EXPECT_GT(lines.back().size(), ("FAILED " + c.failing + ": ").size());
            for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("ok ", 0), 0u) << lines[i];
        }
        // Standard error holds only the modules' own lines, in the service's format.
        for (const auto& l : proc.ErrLines()) EXPECT_EQ(l.rfind("level=\"", 0), 0u) << l;
    }
}

// The check leaves what it checks as it found it: a database the service would create is reported
// as missing and stays missing, the journal directory is not made, and no port is served.
TEST_F(Check, CreatesNothing) {
    Untouched u;
    const std::string database = "collector_check_" + testsupport::RandomHex(8);
    auto env = u.env;
    env["COLLECTOR_DB_NAME"] = database;
    CollectorProcess proc(env, runDir_, e2e::Outputs::kApart, {"check"});
    ASSERT_EQ(proc.WaitExit(std::chrono::seconds(60)), 0) << ::testing::PrintToString(proc.Lines());
    const auto lines = proc.Lines();
    const auto dbLine = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("ok database: ", 0) == 0; });
    ASSERT_NE(dbLine, lines.end());
    EXPECT_NE(dbLine->find("no database " + database + " yet"), std::string::npos) << *dbLine;
    EXPECT_FALSE(std::filesystem::exists(u.journal));

    // The service's own start would have made it: a store that is only probed finds it absent still.
    dbtest::LocalStore probe;
    probe.settings.name = database;
    auto [found, err] = db::ProbeDatabase(probe.keys, probe.settings, std::chrono::seconds(10));
    ASSERT_FALSE(err);
    EXPECT_FALSE(found.databaseExists);
}

}  // namespace
