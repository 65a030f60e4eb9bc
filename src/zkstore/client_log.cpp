#include "zkstore/client_log.h"

#include <zookeeper.h>

#include <cstdio>
#include <mutex>

namespace zkstore {

namespace {

constexpr std::string_view kPrefix = "zookeeper client: ";

const logging::LogFields kClientLog{"OLTACONFIG", "ZKCLIENT", {}};

logging::Level LevelOf(std::string_view word) {
    if (word == "ERROR") return logging::Level::Error;
    if (word == "INFO" || word == "DEBUG") return logging::Level::Debug;
    return logging::Level::Warn;
}

// Bounds the filter's memory: messages carry server addresses and paths.
constexpr size_t kMaxRemembered = 256;

// Only the stream's write function uses it, under WriteLock().
RepeatFilter& Repeats() {
    static auto* filter = new RepeatFilter();  // never destroyed: the client may log while the process exits
    return *filter;
}

void Emit(std::string_view line) {
    if (line.empty()) return;
    const ClientLogLine parsed = ParseClientLogLine(line);
    const auto msg = Repeats().Pass(parsed.msg, std::chrono::steady_clock::now());
    if (!msg) return;
    // The client calls here from its own threads and from inside the store's operations: looking
    // the level up in the store from here would wait on the connection being served.
    const logging::NoStoreWaitScope noWait;
    switch (parsed.level) {
        case logging::Level::Error:
            kClientLog.Errorf("%s", *msg);
            break;
        case logging::Level::Warn:
            kClientLog.Warnf("%s", *msg);
            break;
        default:
            kClientLog.Debugf("%s", *msg);
            break;
    }
}

// The stream's own lock is glibc's internal one, which the thread checker cannot see, and the
// client writes from its I/O and completion threads at once: the pending piece and the repeat
// filter are guarded here as well.
std::mutex& WriteLock() {
    static auto* lock = new std::mutex();  // never destroyed, like the filter
    return *lock;
}

// The stream's write function. A line may come in pieces when it is longer than the stream's
// buffer.
ssize_t WriteLines(void* cookie, const char* buf, size_t size) {
    const std::lock_guard hold(WriteLock());
    auto& pending = *static_cast<std::string*>(cookie);
    pending.append(buf, size);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        Emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    return static_cast<ssize_t>(size);
}

}  // namespace

ClientLogLine ParseClientLogLine(std::string_view line) {
    const auto whole = [&] {
        return ClientLogLine{logging::Level::Warn, std::string(kPrefix) + std::string(line)};
    };
    // The time before it holds colons of its own, so the thread id's closing parenthesis anchors it.
    const auto levelAt = line.find("):ZOO_");
    if (levelAt == std::string_view::npos) return whole();
    std::string_view rest = line.substr(levelAt + 6);
    const auto levelEnd = rest.find('@');
    const auto funcEnd = levelEnd == std::string_view::npos ? levelEnd : rest.find('@', levelEnd + 1);
    const auto lineEnd = funcEnd == std::string_view::npos ? funcEnd : rest.find(": ", funcEnd + 1);
    if (lineEnd == std::string_view::npos) return whole();
    const std::string_view level = rest.substr(0, levelEnd);
    const std::string_view function = rest.substr(levelEnd + 1, funcEnd - levelEnd - 1);
    const std::string_view lineNo = rest.substr(funcEnd + 1, lineEnd - funcEnd - 1);
    std::string msg(kPrefix);
    msg += rest.substr(lineEnd + 2);
    msg += " (";
    msg += function;
    msg += ':';
    msg += lineNo;
    msg += ')';
    return {LevelOf(level), std::move(msg)};
}

std::optional<std::string> RepeatFilter::Pass(const std::string& msg,
                                              std::chrono::steady_clock::time_point now) {
    auto it = seen_.find(msg);
    if (it != seen_.end() && now - it->second.at < kWindow) {
        ++it->second.repeats;
        return std::nullopt;
    }
    std::string out = msg;
    if (it != seen_.end() && it->second.repeats > 0) {
        out += " [" + std::to_string(it->second.repeats) + " more like it not written]";
    }
    if (it == seen_.end()) {
        if (seen_.size() >= kMaxRemembered) seen_.clear();
        it = seen_.emplace(msg, Seen{}).first;
    }
    it->second = Seen{now, 0};
    return out;
}

void RouteClientLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Its information lines come with every connect and session event, several a second while
        // a server is unreachable.
        zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
        // Never closed: the client's threads may still log while the process exits. The partial
        // line is held from a static so that the leak checker sees it is still in use.
        static auto* pending = new std::string();
        FILE* stream =
            fopencookie(pending, "w", cookie_io_functions_t{nullptr, WriteLines, nullptr, nullptr});
        if (stream != nullptr) zoo_set_log_stream(stream);
    });
}

}  // namespace zkstore
