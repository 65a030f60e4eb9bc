#include "config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace config {

namespace {

constexpr std::string_view kNames[] = {
    "COLLECTOR_PORT",
    "COLLECTOR_DIAG_PORT",
    "COLLECTOR_DIAG_ADDRESS",
    "COLLECTOR_THREADS",
    "COLLECTOR_DRAIN_SECONDS",
    "COLLECTOR_JOURNAL_DIR",
    "COLLECTOR_JOURNAL_MAX_MB",
    "COLLECTOR_HANDLER_THREADS",
    "COLLECTOR_MAX_BODY_MB",
    "COLLECTOR_MAX_CHUNK_RECORDS",
    "COLLECTOR_CHECK_MEMORY_MB",
    "COLLECTOR_DB_WAIT_SECONDS",
    "COLLECTOR_DB_STATEMENT_SECONDS",
    "COLLECTOR_DB_NAME",
    "COLLECTOR_LOG_FORMAT",
    "COLLECTOR_LOG_CHUNK_FILES",
    "ZK_URI",
    "ZK_USER",
    "ZK_PASSWORD",
    "UUID",
    "OLTA_CERTS_DIR",
    "KAFKA_URI",
    "KAFKA_SECURE_MODE",
    "DB_URI",
    "DB_USER",
    "DB_PASS",
    "OLTA_NOHTTPS",
    "POLICY_URL",
    "GLIBC_TUNABLES",
    "MALLOC_MMAP_THRESHOLD_",
    "MALLOC_TRIM_THRESHOLD_",
    "MALLOC_ARENA_MAX",
    "NOTIFY_SOCKET",
    "WATCHDOG_USEC",
    "WATCHDOG_PID",
};

class Reader {
  public:
    explicit Reader(const Env& env) : env_(env) {}

    // Unset and empty look the same to callers, so an empty variable cannot be used to clear a
    // default.
    std::string Text(std::string_view name) const { return env_(name).value_or(""); }

    // A whole number in [min, max]: decimal digits, with an optional "+". Unset or empty gives the default
    // quietly; anything else that is not such a number gives the default and a warning.
    uint64_t Number(std::string_view name, uint64_t def, uint64_t min, uint64_t max) {
        const std::string text = Text(name);
        if (text.empty()) return def;
        const std::string_view digits = text[0] == '+' ? std::string_view(text).substr(1) : text;
        uint64_t v = 0;
        // The whole text must be consumed: "+80" gives 80, but "80x" stops early, "-1" and a lone
        // "+" offer no digit to start from, and a number beyond 64 bits is out of range, so these
        // four get the default.
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || v < min ||
            v > max) {
            warnings_.push_back(std::string(name) + "=" + text + " is not a whole number from " +
                                std::to_string(min) + " to " + std::to_string(max) + ", using " +
                                std::to_string(def));
            return def;
        }
        return v;
    }

    // One of a few words, each standing for a value. Unset or empty gives the default quietly;
    // any other word gives the default and a warning, as a number out of range does.
    template <class T>
    T Choice(std::string_view name, T def, std::initializer_list<std::pair<std::string_view, T>> words) {
        const std::string text = Text(name);
        if (text.empty()) return def;
        std::string listed;
        std::string_view defWord;
        for (const auto& [word, value] : words) {
            if (text == word) return value;
            if (!listed.empty()) listed += ", ";
            listed += word;
            if (defWord.empty() && value == def) defWord = word;
        }
        warnings_.push_back(std::string(name) + "=" + text + " is not one of " + listed + ", using " +
                            std::string(defWord));
        return def;
    }

    // An IPv4 or IPv6 address in its numeric form; unset or empty gives the default quietly, anything
    // else the default and a warning.
    std::string Address(std::string_view name, const std::string& def, std::string_view defText) {
        const std::string text = Text(name);
        if (text.empty()) return def;
        unsigned char buf[sizeof(in6_addr)];
        if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)
            return text;
        warnings_.push_back(std::string(name) + "=" + text + " is not an IPv4 or IPv6 address, using " +
                            std::string(defText));
        return def;
    }

    std::vector<std::string> TakeWarnings() { return std::move(warnings_); }

  private:
    const Env& env_;
    std::vector<std::string> warnings_;
};

}  // namespace

Env ProcessEnv() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

Loaded Load(const Env& env) {
    Reader in(env);
    Settings s;
    s.rest.port = static_cast<uint16_t>(in.Number("COLLECTOR_PORT", s.rest.port, 0, 65535));
    s.diagPort = static_cast<uint16_t>(in.Number("COLLECTOR_DIAG_PORT", s.diagPort, 0, 65535));
    s.diagAddress = in.Address("COLLECTOR_DIAG_ADDRESS", s.diagAddress, "every interface");
    // A pool without workers would only hold chunks until shutdown.
    s.pool.workers = static_cast<int>(in.Number("COLLECTOR_THREADS", s.pool.workers, 1, 10000));
    s.pool.drainTime = std::chrono::seconds(
        in.Number("COLLECTOR_DRAIN_SECONDS", static_cast<uint64_t>(s.pool.drainTime.count()), 0, 86400));
    if (std::string dir = in.Text("COLLECTOR_JOURNAL_DIR"); !dir.empty()) s.pool.journalDir = std::move(dir);
    // Below the largest body a chunk could never be taken.
    s.pool.journalMaxBytes =
        in.Number("COLLECTOR_JOURNAL_MAX_MB", s.pool.journalMaxBytes >> 20, 128, uint64_t{1} << 24) << 20;
    s.rest.handlerThreads =
        static_cast<int>(in.Number("COLLECTOR_HANDLER_THREADS", s.rest.handlerThreads, 1, 4096));
    s.rest.maxBodyBytes = in.Number("COLLECTOR_MAX_BODY_MB", s.rest.maxBodyBytes >> 20, 1, 1024) << 20;
    s.rest.maxChunkRecords = in.Number("COLLECTOR_MAX_CHUNK_RECORDS", s.rest.maxChunkRecords, 1, 10000000);
    s.rest.checkMemoryBytes =
        in.Number("COLLECTOR_CHECK_MEMORY_MB", s.rest.checkMemoryBytes >> 20, 16, uint64_t{1} << 20) << 20;
    s.db.acquireTimeout = std::chrono::seconds(
        in.Number("COLLECTOR_DB_WAIT_SECONDS", static_cast<uint64_t>(s.db.acquireTimeout.count()), 1, 3600));
    s.db.statementTimeout = std::chrono::seconds(in.Number(
        "COLLECTOR_DB_STATEMENT_SECONDS", static_cast<uint64_t>(s.db.statementTimeout.count()), 1, 86400));
    if (std::string name = in.Text("COLLECTOR_DB_NAME"); !name.empty()) s.db.name = std::move(name);
    s.log.json = in.Choice("COLLECTOR_LOG_FORMAT", s.log.json, {{"text", false}, {"json", true}});
    s.db.logChunkFiles =
        in.Choice("COLLECTOR_LOG_CHUNK_FILES", s.db.logChunkFiles, {{"yes", true}, {"no", false}});
    s.rest.logChunkFiles = s.db.logChunkFiles;
    s.zk.uri = in.Text("ZK_URI");
    s.zk.user = in.Text("ZK_USER");
    s.zk.password = in.Text("ZK_PASSWORD");
    s.keys.uuid = in.Text("UUID");
    s.keys.certsDir = in.Text("OLTA_CERTS_DIR");
    s.kafka.uri = in.Text("KAFKA_URI");
    s.kafka.secureMode = in.Text("KAFKA_SECURE_MODE");
    s.db.uri = in.Text("DB_URI");
    s.db.user = in.Text("DB_USER");
    s.db.password = in.Text("DB_PASS");
    // Only these two spellings: "True" or "1" keep HTTPS, as agents deployed with them expect.
    const std::string noHTTPS = in.Text("OLTA_NOHTTPS");
    s.peers.agentsPlainHTTP = noHTTPS == "true" || noHTTPS == "TRUE";
    if (std::string url = in.Text("POLICY_URL"); !url.empty()) s.peers.policyURL = std::move(url);
    // Each allocator setting glibc takes in two spellings: a tunable and an older variable.
    struct AllocatorSetting {
        std::string_view tunable;
        std::string_view variable;
        bool AllocatorSettings::*set;
    };
    static constexpr AllocatorSetting kAllocator[] = {
        {"glibc.malloc.mmap_threshold", "MALLOC_MMAP_THRESHOLD_", &AllocatorSettings::mmapThresholdSet},
        {"glibc.malloc.trim_threshold", "MALLOC_TRIM_THRESHOLD_", &AllocatorSettings::trimThresholdSet},
        {"glibc.malloc.arena_max", "MALLOC_ARENA_MAX", &AllocatorSettings::arenaMaxSet},
    };
    // glibc reads GLIBC_TUNABLES as name=value pairs separated by colons and takes a name only
    // whole. Whether it accepted the value is not checked: the operator's setting is theirs.
    const std::string tunables = in.Text("GLIBC_TUNABLES");
    for (std::string_view rest = tunables; !rest.empty();) {
        const std::string_view pair = rest.substr(0, rest.find(':'));
        rest.remove_prefix(std::min(pair.size() + 1, rest.size()));
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        for (const auto& a : kAllocator) {
            if (pair.substr(0, eq) == a.tunable) s.allocator.*a.set = true;
        }
    }
    for (const auto& a : kAllocator) {
        if (!in.Text(a.variable).empty()) s.allocator.*a.set = true;
    }
    s.serviceManager.notify = !in.Text("NOTIFY_SOCKET").empty();
    // At most a day between two pings is asked of any service; zero turns the watchdog off.
    s.serviceManager.watchdog =
        std::chrono::microseconds(in.Number("WATCHDOG_USEC", 0, 0, uint64_t{86400} * 1000 * 1000));
    if (!in.Text("WATCHDOG_PID").empty()) {
        s.serviceManager.watchdogPid = in.Number("WATCHDOG_PID", 0, 1, uint64_t{1} << 31);
    }
    return {std::move(s), in.TakeWarnings()};
}

const std::vector<std::string_view>& Names() {
    static const std::vector<std::string_view> names(std::begin(kNames), std::end(kNames));
    return names;
}

}  // namespace config
