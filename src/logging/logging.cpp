#include "logging/logging.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace logging {

namespace {

struct LoggerState {
    std::atomic<int> level{static_cast<int>(Level::Debug)};
    std::atomic<bool> initialised{false};

    std::mutex initMu;  // serialises initialisation attempts
    std::optional<std::chrono::steady_clock::time_point> lastAttempt;
    std::chrono::milliseconds retryInterval{kDefaultLevelRetryInterval};
    LevelSource source;

    std::mutex writeMu;  // one whole line at a time
    Output sink;
};

LoggerState& State() {
    static LoggerState* state = new LoggerState();  // never destroyed: loggers run until _Exit
    return *state;
}

// Set while this thread runs an initialisation attempt, so that log calls made by the level
// source itself do not try to initialise again.
thread_local bool tInInit = false;
thread_local bool tNeverWait = false;

bool Passes(Level level) { return static_cast<int>(level) <= State().level.load(std::memory_order_relaxed); }

errs::Result<LevelWatch> NotConfigured() {
    return {{}, errs::NewText("the configuration store for the log level is not configured")};
}

void WriteStdout(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // failures to write the log are ignored
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Lines written together stay together: no other thread's line comes between them.
void WriteAll(std::initializer_list<std::string_view> lines) {
    auto& st = State();
    std::lock_guard lock(st.writeMu);
    for (const std::string_view line : lines) {
        if (st.sink) {
            st.sink(line);
        } else {
            WriteStdout(line);
        }
    }
}

// Writes a line without going through initialisation; used from inside it.
void WriteDirect(Level level, std::string_view msg, const std::source_location& loc) {
    if (Passes(level)) detail::Write(level, msg, loc);
}

void StartWatcher(std::shared_ptr<LevelUpdates> updates) {
    if (!updates) return;
    std::thread([updates = std::move(updates)] {
        std::string level;
        while (updates->Next(level)) SetLogLevel(level);
    }).detach();
}

// One initialisation attempt; the caller holds initMu.
void AttemptInit() {
    auto& st = State();
    tInInit = true;
    auto [watch, err] = st.source ? st.source() : NotConfigured();
    // The pause before the next attempt counts from the end of this one: an attempt against an
    // unreachable store takes seconds of connect retries.
    st.lastAttempt = std::chrono::steady_clock::now();
    if (err) {
        st.level.store(static_cast<int>(Level::Debug));
        tInInit = false;
        return;
    }
    SetLogLevel(watch.level);
    StartWatcher(std::move(watch.updates));
    st.initialised.store(true, std::memory_order_release);
    tInInit = false;
}

void TryInit(bool throttled) {
    if (tInInit || tNeverWait) return;
    auto& st = State();
    std::unique_lock lock(st.initMu, std::defer_lock);
    if (throttled) {
        // While another thread is trying, this message goes out at the current level rather
        // than wait for that attempt's connect retries.
        if (!lock.try_lock()) return;
    } else {
        lock.lock();
    }
    if (st.initialised.load(std::memory_order_acquire)) return;
    if (throttled && st.lastAttempt &&
        std::chrono::steady_clock::now() - *st.lastAttempt < st.retryInterval) {
        return;
    }
    AttemptInit();
}

void AppendField(std::string& line, std::string_view key, std::string_view value) {
    line += ' ';
    line += key;
    line += '=';
    gofmt::AppendQuoted(line, value);
}

void AppendLevel(std::string& line, Level level) {
    line += "level=";
    gofmt::AppendQuoted(line, LevelText(level));
}

// What follows the level field: the message, the source at debug level, the line's end.
void AppendRest(std::string& line, std::string_view msg, const std::source_location& loc) {
    if (!msg.empty()) AppendField(line, "msg", msg);
    if (CurrentLevel() == Level::Debug) AppendField(line, "source", SourceField(loc));
    line += '\n';
}

void AppendLine(std::string& line, Level level, std::string_view msg, const std::source_location& loc) {
    AppendLevel(line, level);
    AppendRest(line, msg, loc);
}

std::string FormatLine(Level level, std::string_view msg, const std::source_location& loc) {
    std::string line;
    line.reserve(msg.size() + 64);
    AppendLine(line, level, msg, loc);
    return line;
}

bool IsQualifier(std::string_view rest) {
    size_t i = 0;
    while (i < rest.size()) {
        if (rest[i] == ' ' || rest[i] == '&') {
            ++i;
            continue;
        }
        bool matched = false;
        for (std::string_view word : {"const", "volatile", "noexcept", "override", "final"}) {
            if (rest.substr(i, word.size()) == word) {
                i += word.size();
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

}  // namespace

const char* LevelText(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
        case Level::Trace:
            return "trace";
    }
    return "unknown";
}

errs::Result<Level> ParseLevel(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<std::string_view, Level> kNames[] = {
        {"panic", Level::Panic},  {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
        {"warning", Level::Warn}, {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (const auto& [name, level] : kNames) {
        if (lower == name) return {level, {}};
    }
    return {Level::Error, errs::Errorf("not a valid log level: %q", text)};
}

errs::Error SetLogLevel(std::string_view text) {
    auto [level, err] = ParseLevel(text);
    State().level.store(static_cast<int>(err ? Level::Error : level));
    if (err) WriteDirect(Level::Error, "Set to default log level Error", std::source_location::current());
    return err;
}

Level CurrentLevel() { return static_cast<Level>(State().level.load()); }

void NeverWaitOnStoreInThisThread() { tNeverWait = true; }

NoStoreWaitScope::NoStoreWaitScope() : previous_(tNeverWait) { tNeverWait = true; }

NoStoreWaitScope::~NoStoreWaitScope() { tNeverWait = previous_; }

void SetLevelSource(LevelSource source, std::chrono::milliseconds retryInterval) {
    auto& st = State();
    std::lock_guard lock(st.initMu);
    st.source = std::move(source);
    st.retryInterval = retryInterval;
}

void SetOutput(Output sink) {
    auto& st = State();
    {
        std::lock_guard lock(st.writeMu);
        std::swap(st.sink, sink);
    }
    // The old sink is destroyed here, outside the lock, in case what it holds logs as it goes.
}

void InitLogging() { TryInit(false); }

namespace detail {

bool Begin(Level level) {
    const bool initialised = State().initialised.load(std::memory_order_acquire);
    if (initialised && !Passes(level)) return false;
    if (!initialised) TryInit(true);
    return Passes(level);
}

void Write(Level level, std::string_view msg, const std::source_location& loc) {
    WriteAll({FormatLine(level, msg, loc)});
}

}  // namespace detail

bool Enabled(Level level) { return detail::Begin(level); }

LineBlock::LineBlock(Level level) : on_(detail::Begin(level)) {
    // Every line of the block starts with the same level field, quoted once rather than per line.
    if (on_) AppendLevel(head_, level);
}

void LineBlock::Add(std::initializer_list<std::string_view> parts, const std::source_location& loc) {
    if (!on_) return;
    msg_.clear();
    for (const std::string_view part : parts) msg_ += part;
    text_ += head_;
    AppendRest(text_, msg_, loc);
    ++lines_;
}

void LineBlock::Flush() {
    if (lines_ == 0) return;
    auto& st = State();
    {
        std::lock_guard lock(st.writeMu);
        if (st.sink) {
            // A sink takes one line a call.
            std::string_view rest(text_);
            while (!rest.empty()) {
                const size_t end = rest.find('\n') + 1;
                st.sink(rest.substr(0, end));
                rest.remove_prefix(end);
            }
        } else {
            WriteStdout(text_);
        }
    }
    text_.clear();
    lines_ = 0;
}

namespace detail {

void ExitFatal() {
    std::fflush(stdout);
    std::_Exit(1);
}

void WriteFatalAndExit(std::string_view msg, const errs::Error& cause, const std::source_location& loc) {
    // One line, the step's own message as it stands, and the cause beside it in a field of its
    // own, unless the message names it already (many call sites format the error into it).
    std::string fatal;
    AppendLevel(fatal, Level::Fatal);
    if (!msg.empty()) AppendField(fatal, "msg", msg);
    if (cause) {
        const std::string causeText = cause.Text();
        if (msg.find(causeText) == std::string_view::npos) AppendField(fatal, "error", causeText);
    }
    if (CurrentLevel() == Level::Debug) AppendField(fatal, "source", SourceField(loc));
    fatal += '\n';
    WriteAll({fatal});
    ExitFatal();
}

}  // namespace detail

std::string QualifiedFunctionName(std::string_view sig) {
    if (const auto with = sig.find(" [with "); with != std::string_view::npos) sig = sig.substr(0, with);
    // The parameter list is the last top-level parenthesised group followed by qualifiers only.
    std::optional<size_t> paramsAt;
    int angle = 0;
    int paren = 0;
    size_t open = 0;
    for (size_t i = 0; i < sig.size(); ++i) {
        const char c = sig[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == '(') {
            if (paren++ == 0 && angle == 0) open = i;
        } else if (c == ')') {
            if (--paren == 0 && angle == 0 && IsQualifier(sig.substr(i + 1))) paramsAt = open;
        }
    }
    std::string_view name = paramsAt ? sig.substr(0, *paramsAt) : sig;
    // The return type ends at the last top-level space.
    angle = 0;
    paren = 0;
    size_t start = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<') ++angle;
        if (c == '>' && angle > 0) --angle;
        if (c == '(') ++paren;
        if (c == ')' && paren > 0) --paren;
        if (c == ' ' && angle == 0 && paren == 0) start = i + 1;
    }
    return std::string(name.substr(start));
}

std::string SourceField(const std::source_location& loc) {
    std::string_view file = loc.file_name() != nullptr ? loc.file_name() : "";
    if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
    std::string func = loc.function_name() != nullptr ? QualifiedFunctionName(loc.function_name()) : "";
    if (file.empty()) file = "???";
    if (func.empty()) func = "???";
    return gofmt::Sprintf("%s:%s:%d", file, func, loc.line());
}

void ResetForTesting() {
    auto& st = State();
    {
        std::lock_guard lock(st.initMu);
        st.initialised.store(false);
        st.level.store(static_cast<int>(Level::Debug));
        st.lastAttempt.reset();
        st.retryInterval = kDefaultLevelRetryInterval;
        st.source = nullptr;
    }
    SetOutput(nullptr);
}

void StandardErrorLine(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = stamp;
    line += ' ';
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace logging
