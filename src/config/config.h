#pragma once
// Every setting the service takes from its environment, read once at start-up into typed values.
// Nothing else in the service reads the environment: each module gets its part of these values
// from the entry point.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Where the values come from: the process environment in the service, a map in tests.
using Env = std::function<std::optional<std::string>(std::string_view name)>;
Env ProcessEnv();

struct RestSettings {
    uint16_t port = 8080;
    int handlerThreads = 64;
    uint64_t maxBodyBytes = uint64_t{64} << 20;
    uint64_t maxChunkRecords = 100000;
    // What the chunk bodies being checked at once may take together.
    uint64_t checkMemoryBytes = uint64_t{256} << 20;
    // Whether a chunk taken is logged at the info level with its records, file names and all, or
    // by its header and its records counted by action (the same setting as DbSettings').
    bool logChunkFiles = true;
};

struct PoolSettings {
    int workers = 5;
    std::chrono::seconds drainTime{25};
    // Where acknowledged chunks wait until they are applied and forwarded; relative to the working
    // directory. Chunks that cannot be applied are set aside in its "dead-letters" directory.
    std::filesystem::path journalDir = "journal";
    uint64_t journalMaxBytes = uint64_t{2048} << 20;
};

struct ZkSettings {
    std::string uri;  // "host:port[,host:port...]"; empty: the store refuses to connect
    std::string user;
    std::string password;
};

struct KeySettings {
    std::string certsDir;  // empty: the default directory
    std::string uuid;      // names the server-key node of the wrapped product key
};

// The fall-backs for when the configuration tree has no value.
struct KafkaSettings {
    std::string uri;
    std::string secureMode;
};

struct DbSettings {
    std::string uri;
    std::string user;
    std::string password;
    // The service's database on the server; two deployments can share a server under two names.
    // Checked by the store before it reaches any statement.
    std::string name = "OLTAInsights";
    // How long a statement waits for a free pooled connection before it fails.
    std::chrono::seconds acquireTimeout{30};
    // How long one statement may run before it is ended with an error that may pass (a statement
    // blocked on another session's lock, for one).
    std::chrono::seconds statementTimeout{300};
    // Whether applying a chunk logs one info line per record naming its file, or none: names of
    // files are what a site may not want in its log, and a chunk's lines are most of the log at the
    // info level. The chunk's route then logs one line for it (RestSettings').
    bool logChunkFiles = true;
};

// How the service's log is written.
struct LogSettings {
    // One JSON object a line instead of the key=value text.
    bool json = false;
};

// The service's outbound peers.
struct PeerSettings {
    // Plain HTTP towards the scanner agents instead of HTTPS with mutual certificates.
    bool agentsPlainHTTP = false;
    std::string policyURL = "http://localhost:7000";
};

// The allocator settings the operator has given glibc itself, through GLIBC_TUNABLES
// ("glibc.malloc.mmap_threshold", "glibc.malloc.trim_threshold", "glibc.malloc.arena_max") or
// their older variables MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ and MALLOC_ARENA_MAX; the
// service leaves those as glibc took them.
struct AllocatorSettings {
    bool mmapThresholdSet = false;
    bool trimThresholdSet = false;
    bool arenaMaxSet = false;
};

// What systemd gives a service it starts with Type=notify (and WatchdogSec=): whether it wants to hear
// the service's state, and how often it wants to hear that the service lives.
struct ServiceManagerSettings {
    bool notify = false;  // NOTIFY_SOCKET is set
    // WATCHDOG_USEC; zero: no watchdog.
    std::chrono::microseconds watchdog{0};
    // WATCHDOG_PID: the process the watchdog is meant for; another process (a child that inherited
    // the environment) must not answer it. None when unset.
    std::optional<uint64_t> watchdogPid;
};

struct Settings {
    RestSettings rest;
    uint16_t diagPort = 6060;
    // The diagnostics listener's IPv4 or IPv6 address; empty: every interface.
    std::string diagAddress;
    PoolSettings pool;
    ZkSettings zk;
    KeySettings keys;
    KafkaSettings kafka;
    DbSettings db;
    PeerSettings peers;
    AllocatorSettings allocator;
    LogSettings log;
    ServiceManagerSettings serviceManager;
};

struct Loaded {
    Settings settings;
    // One line for each value that could not be used and was replaced by its default. They are
    // logged by the caller, once logging is set up.
    std::vector<std::string> warnings;
};

Loaded Load(const Env& env);

// The names of every variable Load reads, in the order of the table in docs/configuration.md.
const std::vector<std::string_view>& Names();

}  // namespace config
