#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

// The returned function owns the map, so it may outlive the caller's. A missing name gives nullopt
// and a name set to "" gives an empty string, a difference some tests depend on. std::less<> lets
// find take the string_view directly.
config::Env MapEnv(std::map<std::string, std::string, std::less<>> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Config, DefaultsWhenNothingIsSet) {
    const config::Loaded loaded = config::Load(MapEnv({}));
    const config::Settings& s = loaded.settings;
    EXPECT_TRUE(loaded.warnings.empty());
    EXPECT_EQ(s.rest.port, 8080);
    EXPECT_EQ(s.diagPort, 6060);
    EXPECT_EQ(s.pool.workers, 5);
    EXPECT_EQ(s.pool.drainTime, std::chrono::seconds(25));
    EXPECT_EQ(s.rest.handlerThreads, 64);
    EXPECT_EQ(s.rest.maxBodyBytes, uint64_t{64} << 20);
    EXPECT_EQ(s.rest.maxChunkRecords, 100000u);
    EXPECT_EQ(s.db.acquireTimeout, std::chrono::seconds(30));
    EXPECT_EQ(s.db.statementTimeout, std::chrono::seconds(300));
    EXPECT_EQ(s.zk.uri, "");
    EXPECT_EQ(s.db.password, "");
    EXPECT_EQ(s.db.name, "OLTAInsights");
    EXPECT_EQ(config::Load(MapEnv({{"COLLECTOR_DB_NAME", ""}})).settings.db.name, "OLTAInsights");
    EXPECT_EQ(config::Load(MapEnv({{"COLLECTOR_DB_NAME", "two_b"}})).settings.db.name, "two_b");
}

// Every number goes through one parser: the same text means the same thing for every setting,
// and whatever cannot be used falls back to the default with one warning naming it.
TEST(Config, NumbersHaveOneParser) {
    struct Case {
        std::string text;
        int wantWorkers;    // COLLECTOR_THREADS, default 5, 1..10000
        uint16_t wantDiag;  // COLLECTOR_DIAG_PORT, default 6060, 0..65535
        bool warned;
    };
    // Both variables get the same text, but each has its own range. "0" is too low for the
    // threads, which fall back to 5 with a warning, yet is a valid diagnostic port. "70000" is too
    // high for both, and the long row of nines fits no 64-bit integer. Spaces around a number are
    // refused, not trimmed.
    const Case cases[] = {
        {"", 5, 6060, false},   {"12", 12, 12, false},    {"+3", 3, 3, false},
        {" 7", 5, 6060, true},  {"7 ", 5, 6060, true},    {"7x", 5, 6060, true},
        {"abc", 5, 6060, true}, {"-2", 5, 6060, true},    {"+", 5, 6060, true},
        {"0", 5, 0, true},      {"70000", 5, 6060, true}, {"99999999999999999999999", 5, 6060, true},
    };
    for (const auto& c : cases) {
        const config::Loaded loaded =
            config::Load(MapEnv({{"COLLECTOR_THREADS", c.text}, {"COLLECTOR_DIAG_PORT", c.text}}));
        EXPECT_EQ(loaded.settings.pool.workers, c.wantWorkers) << "'" << c.text << "'";
        EXPECT_EQ(loaded.settings.diagPort, c.wantDiag) << "'" << c.text << "'";
        bool threadsWarned = false;
        for (const auto& w : loaded.warnings) {
            // Looks for a warning that begins with this name. The port's warnings are left out,
            // since for "0" the two settings differ.
            if (w.rfind("COLLECTOR_THREADS=", 0) == 0) threadsWarned = true;
        }
        EXPECT_EQ(threadsWarned, c.warned) << "'" << c.text << "'";
    }
    const config::Loaded bad = config::Load(MapEnv({{"COLLECTOR_MAX_BODY_MB", "2048"}}));
    ASSERT_EQ(bad.warnings.size(), 1u);
    EXPECT_EQ(bad.warnings[0], "COLLECTOR_MAX_BODY_MB=2048 is not a whole number from 1 to 1024, using 64");
    // The variable counts megabytes and the setting bytes: 3 becomes 3 << 20, or 3145728.
    EXPECT_EQ(config::Load(MapEnv({{"COLLECTOR_MAX_BODY_MB", "3"}})).settings.rest.maxBodyBytes, 3u << 20);
}

// The diagnostics listener's address is numeric: a host name would be resolved at start-up to
// whatever the resolver then says, and "localhost" may mean both families or one.
TEST(Config, DiagnosticsAddressIsANumericAddressElseEveryInterface) {
    const struct {
        std::string text;
        std::string want;
        bool warned;
    } cases[] = {
        {"", "", false},         {"127.0.0.1", "127.0.0.1", false},
        {"::1", "::1", false},   {"0.0.0.0", "0.0.0.0", false},
        {"localhost", "", true}, {"127.0.0.1:6060", "", true},
        {"[::1]", "", true},     {" 127.0.0.1", "", true},
        {"256.0.0.1", "", true},
    };
    for (const auto& c : cases) {
        const config::Loaded loaded = config::Load(MapEnv({{"COLLECTOR_DIAG_ADDRESS", c.text}}));
        EXPECT_EQ(loaded.settings.diagAddress, c.want) << "'" << c.text << "'";
        ASSERT_EQ(loaded.warnings.size(), c.warned ? 1u : 0u) << "'" << c.text << "'";
        if (c.warned) {
            EXPECT_EQ(loaded.warnings[0], "COLLECTOR_DIAG_ADDRESS=" + c.text +
                                              " is not an IPv4 or IPv6 address, using every interface");
        }
    }
}

// Texts are neither trimmed, split nor changed in case: the password keeps its outer spaces and
// "No" its capital.
TEST(Config, TextsAreTakenAsTheyStand) {
    const config::Settings s = config::Load(MapEnv({{"ZK_URI", "a:1,b:2"},
                                                    {"ZK_PASSWORD", " p w "},
                                                    {"DB_URI", "server=x;port=1433"},
                                                    {"KAFKA_SECURE_MODE", "No"},
                                                    {"UUID", "srv"},
                                                    {"OLTA_CERTS_DIR", "/c"}}))
                                   .settings;
    EXPECT_EQ(s.zk.uri, "a:1,b:2");
    EXPECT_EQ(s.zk.password, " p w ");
    EXPECT_EQ(s.db.uri, "server=x;port=1433");
    EXPECT_EQ(s.kafka.secureMode, "No");
    EXPECT_EQ(s.keys.uuid, "srv");
    EXPECT_EQ(s.keys.certsDir, "/c");
}

// Only "true" and "TRUE" switch the agents to plain HTTP; an empty POLICY_URL keeps the default.
TEST(Config, PeerSettings) {
    const struct {
        std::optional<std::string> noHTTPS;
        bool plain;
    } cases[] = {{std::nullopt, false}, {"true", true}, {"TRUE", true},   {"True", false},
                 {"1", false},          {"yes", false}, {" true", false}, {"", false}};
    for (const auto& c : cases) {
        std::map<std::string, std::string, std::less<>> env;
        // Set only when the case has a value, so that unset and empty are tested apart.
        if (c.noHTTPS) env["OLTA_NOHTTPS"] = *c.noHTTPS;
        EXPECT_EQ(config::Load(MapEnv(env)).settings.peers.agentsPlainHTTP, c.plain)
            << c.noHTTPS.value_or("unset");
    }
    EXPECT_EQ(config::Load(MapEnv({})).settings.peers.policyURL, "http://localhost:7000");
    EXPECT_EQ(config::Load(MapEnv({{"POLICY_URL", ""}})).settings.peers.policyURL, "http://localhost:7000");
    EXPECT_EQ(config::Load(MapEnv({{"POLICY_URL", "http://policy:7001"}})).settings.peers.policyURL,
              "http://policy:7001");
}

// The log's two word settings: exact words only, and anything else keeps the default with one
// warning in the numbers' style, so that a typo never starts a service with a log its shipper
// cannot read.
TEST(Config, LogSettingsTakeTheirWordsOnly) {
    struct Case {
        std::string format;
        std::string chunkFiles;
        bool json;
        bool logChunkFiles;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"", "", false, true, {}},
        {"text", "yes", false, true, {}},
        {"json", "no", true, false, {}},
        {"JSON",
         "No",
         false,
         true,
         {"COLLECTOR_LOG_FORMAT=JSON is not one of text, json, using text",
          "COLLECTOR_LOG_CHUNK_FILES=No is not one of yes, no, using yes"}},
        {" json",
         "false",
         false,
         true,
         {"COLLECTOR_LOG_FORMAT= json is not one of text, json, using text",
          "COLLECTOR_LOG_CHUNK_FILES=false is not one of yes, no, using yes"}},
        {"logfmt", "", false, true, {"COLLECTOR_LOG_FORMAT=logfmt is not one of text, json, using text"}},
    };
    for (const auto& c : cases) {
        const config::Loaded loaded = config::Load(
            MapEnv({{"COLLECTOR_LOG_FORMAT", c.format}, {"COLLECTOR_LOG_CHUNK_FILES", c.chunkFiles}}));
        EXPECT_EQ(loaded.settings.log.json, c.json) << "'" << c.format << "'";
        EXPECT_EQ(loaded.settings.db.logChunkFiles, c.logChunkFiles) << "'" << c.chunkFiles << "'";
        EXPECT_EQ(loaded.settings.rest.logChunkFiles, c.logChunkFiles) << "'" << c.chunkFiles << "'";
        EXPECT_EQ(loaded.warnings, c.warnings);
    }
}

// An operator who tunes glibc's allocator gets what they set: the service fixes only what is not
// set, and counts a setting only where glibc itself would find it.
TEST(Config, AllocatorSettingsTheOperatorGaveGlibc) {
    struct Case {
        const char* what;
        std::map<std::string, std::string, std::less<>> env;
        bool mmap;
        bool trim;
        bool arenas;
    };
    const Case cases[] = {
        {"nothing set", {}, false, false, false},
        {"other tunables only", {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}}, false, false, false},
        {"trim after another",
         {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.trim_threshold=1048576"}},
         false,
         true,
         true},
        {"both thresholds",
         {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=1:glibc.malloc.mmap_threshold=2"}},
         true,
         true,
         false},
        {"a longer name is another tunable",
         {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold_x=1:glibc.malloc.arena_max_y=1"}},
         false,
         false,
         false},
        {"a name inside a value",
         {{"GLIBC_TUNABLES", "glibc.x=glibc.malloc.mmap_threshold=1"}},
         false,
         false,
         false},
        {"a name without a value is skipped",
         {{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold:glibc.malloc.trim_threshold=5"}},
         false,
         true,
         false},
        {"empty pairs and stray colons",
         {{"GLIBC_TUNABLES", "::glibc.malloc.mmap_threshold=1:"}},
         true,
         false,
         false},
        {"the older variables",
         {{"MALLOC_MMAP_THRESHOLD_", "65536"}, {"MALLOC_TRIM_THRESHOLD_", "0"}, {"MALLOC_ARENA_MAX", "1"}},
         true,
         true,
         true},
        {"the older variables empty",
         {{"MALLOC_MMAP_THRESHOLD_", ""}, {"MALLOC_TRIM_THRESHOLD_", ""}, {"MALLOC_ARENA_MAX", ""}},
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        const config::Loaded loaded = config::Load(MapEnv(c.env));
        EXPECT_EQ(loaded.settings.allocator.mmapThresholdSet, c.mmap) << c.what;
        EXPECT_EQ(loaded.settings.allocator.trimThresholdSet, c.trim) << c.what;
        EXPECT_EQ(loaded.settings.allocator.arenaMaxSet, c.arenas) << c.what;
        EXPECT_TRUE(loaded.warnings.empty()) << c.what;
    }
}

// Load reads exactly the variables Names lists, so that the list docs/configuration.md is checked
// against cannot leave one out.
TEST(Config, NamesAreWhatLoadReads) {
    std::set<std::string, std::less<>> read;
    // Answers nullopt to every name while noting it. A variable that Load asked for only when
    // another one is set would not be noticed here.
    config::Load([&read](std::string_view name) -> std::optional<std::string> {
        read.emplace(name);
        return std::nullopt;
    });
    const auto& names = config::Names();
    const std::set<std::string, std::less<>> listed(names.begin(), names.end());
    EXPECT_EQ(read, listed);
    // The sets drop duplicates, so only the sizes can show a name listed twice.
    EXPECT_EQ(names.size(), read.size()) << "a name is listed twice";
}

// The table of environment variables in docs/configuration.md lists exactly the settings the
// service reads.
// What systemd hands a service it starts: whether to tell it the state, and the watchdog's time and
// the process it is meant for. A value that cannot be used turns the watchdog off, with a warning.
TEST(Config, ServiceManagerSettings) {
    const struct {
        std::map<std::string, std::string, std::less<>> env;
        bool notify;
        std::chrono::microseconds watchdog;
        std::optional<uint64_t> pid;
        bool warned;
    } cases[] = {
        {{}, false, {}, std::nullopt, false},
        {{{"NOTIFY_SOCKET", "/run/systemd/notify"}}, true, {}, std::nullopt, false},
        {{{"NOTIFY_SOCKET", ""}}, false, {}, std::nullopt, false},
        {{{"NOTIFY_SOCKET", "@abstract"}, {"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "4242"}},
         true,
         std::chrono::seconds(30),
         4242,
         false},
        {{{"WATCHDOG_USEC", "soon"}}, false, {}, std::nullopt, true},
        {{{"WATCHDOG_USEC", "1000"}, {"WATCHDOG_PID", "-1"}}, false, std::chrono::milliseconds(1), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.env));
        const config::Loaded loaded = config::Load(MapEnv(c.env));
        const config::ServiceManagerSettings& s = loaded.settings.serviceManager;
        EXPECT_EQ(s.notify, c.notify);
        EXPECT_EQ(s.watchdog, c.watchdog);
        EXPECT_EQ(s.watchdogPid, c.pid);
        EXPECT_EQ(!loaded.warnings.empty(), c.warned);
    }
}

TEST(Config, DocsTableListsEverySetting) {
    std::ifstream in(std::string(SOURCE_DIR) + "/docs/configuration.md");
    ASSERT_TRUE(in) << "docs/configuration.md not found";
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const auto start = text.find("\n## Environment variables");
    ASSERT_NE(start, std::string::npos);
    const auto end = text.find("\n## ", start + 1);
    std::istringstream section(text.substr(start, end - start));
    std::set<std::string> documented;
    const std::regex row(R"(^\| (`[A-Z0-9_]+`(, `[A-Z0-9_]+`)*) \|)");
    const std::regex name(R"(`([A-Z0-9_]+)`)");
    for (std::string line; std::getline(section, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        const std::string cell = m[1];
        for (std::sregex_iterator it(cell.begin(), cell.end(), name), e; it != e; ++it)
            documented.insert((*it)[1]);
    }
    const auto& names = config::Names();
    EXPECT_EQ(documented, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
