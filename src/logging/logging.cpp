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
    std::atomic<int> format{static_cast<int>(LineFormat::Text)};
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
// While set, TryInit returns at once on this thread, so its messages use whatever level is
// current.
thread_local bool tNeverWait = false;

// Lower numbers are more severe: with the level at Info (4), an Error (2) passes and a Debug (5)
// does not.
bool Passes(Level level) { return static_cast<int>(level) <= State().level.load(std::memory_order_relaxed); }

errs::Result<LevelWatch> NotConfigured() {
    return {{}, errs::NewText("the configuration store for the log level is not configured")};
}

// A write may take only part of the text: if 60 of 100 bytes go out, the next pass sends the
// remaining 40. An interrupted call is simply repeated.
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

// The thread holds its own reference to the updates, so they outlive the caller, and it ends when
// Next returns false. Without updates the level stays as first read.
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
    // Must be set before the source runs: a log call from inside it would otherwise try to lock
    // initMu, which this thread already holds.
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
    // An unknown level name does not fail the attempt: the level becomes error, start-up counts as
    // done, and the watcher can still bring a valid name later.
    SetLogLevel(watch.level);
    StartWatcher(std::move(watch.updates));
    // Stored after the level, with release order, so a thread that sees true in Begin also sees
    // the level just read, even through the relaxed load in Passes.
    st.initialised.store(true, std::memory_order_release);
    tInInit = false;
}

// Log calls pass true: they neither wait for another thread's attempt nor retry during the pause.
// InitLogging passes false, so it waits for the lock and ignores the pause.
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
    // Checked again under the lock, since another thread may have finished meanwhile; a second
    // attempt would start a second watcher.
    if (st.initialised.load(std::memory_order_acquire)) return;
    // With an interval of 5000 ms, a call 3000 ms after the last attempt ended returns here, and
    // one at 5000 ms tries again.
    if (throttled && st.lastAttempt &&
        std::chrono::steady_clock::now() - *st.lastAttempt < st.retryInterval) {
        return;
    }
    AttemptInit();
}

// A JSON string of any bytes: control characters and DEL escaped, bytes that are not UTF-8 replaced
// by U+FFFD, so that no message can break the line or the document. Not json::AppendString: that
// one writes the bytes peers compare (HTML characters escaped, DEL as is), while a log line keeps
// "<" and "&" readable and shows no raw DEL to a terminal.
void AppendJsonString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    const auto plain = [&s](size_t at) {
        const auto c = static_cast<unsigned char>(s[at]);
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    };
    size_t i = 0;
    while (i < s.size()) {
        if (plain(i)) {
            const size_t start = i;
            while (i < s.size() && plain(i)) ++i;
            out.append(s.data() + start, i - start);
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
            }
            ++i;
            continue;
        }
        const gofmt::Rune r = gofmt::DecodeRune(s, i);
        if (r.len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        out.append(s.data() + i, static_cast<size_t>(r.len));
        i += static_cast<size_t>(r.len);
    }
    out += '"';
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

// Whether a fatal line names its cause in a field of its own: only when the message (many call
// sites format the error into it) does not already.
bool NamesCause(Level level, std::string_view msg, const detail::LineContext& ctx, std::string& causeText) {
    if (level != Level::Fatal || ctx.status == nullptr || !*ctx.status) return false;
    causeText = ctx.status->Text();
    return msg.find(causeText) == std::string_view::npos;
}

// What follows the level field in the text format: the message, a fatal line's cause, the source at
// debug level, the line's end. A call's own fields go to JSON lines only: the text line stays the
// one that operators' and agents' tooling already matches.
void AppendRest(std::string& line, Level level, std::string_view msg, const std::source_location& loc,
                const detail::LineContext& ctx) {
    if (!msg.empty()) AppendField(line, "msg", msg);
    if (std::string cause; NamesCause(level, msg, ctx, cause)) AppendField(line, "error", cause);
    if (CurrentLevel() == Level::Debug) AppendField(line, "source", SourceField(loc));
    line += '\n';
}

void AppendJsonMember(std::string& line, std::string_view key, std::string_view value) {
    if (line.back() != '{') line += ',';
    AppendJsonString(line, key);
    line += ':';
    AppendJsonString(line, value);
}

// "2006-01-02T15:04:05.000000Z": UTC, to the microsecond, the same width on every line.
void AppendTimestamp(std::string& line, std::chrono::system_clock::time_point now) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    const long fraction = static_cast<long>(micros % 1000000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    line.append(text, n > 0 ? static_cast<size_t>(n) : 0);
}

// The JSON format: every member a string, the message always present (empty or not) so that a
// shipper finds the same keys on every line.
void AppendJsonLine(std::string& line, Level level, std::string_view msg, const std::source_location& loc,
                    const detail::LineContext& ctx) {
    line += "{\"time\":\"";
    AppendTimestamp(line, std::chrono::system_clock::now());
    line += '"';
    AppendJsonMember(line, "level", LevelText(level));
    AppendJsonMember(line, "msg", msg);
    if (!ctx.module.empty()) AppendJsonMember(line, "module", ctx.module);
    if (!ctx.op.empty()) AppendJsonMember(line, "op", ctx.op);
    if (ctx.status != nullptr && *ctx.status) AppendJsonMember(line, "error", ctx.status->Text());
    for (const Field& f : ctx.fields) AppendJsonMember(line, f.key, f.value);
    if (CurrentLevel() == Level::Debug) AppendJsonMember(line, "source", SourceField(loc));
    line += "}\n";
}

void AppendLine(std::string& line, LineFormat format, Level level, std::string_view msg,
                const std::source_location& loc, const detail::LineContext& ctx) {
    if (format == LineFormat::Json) {
        AppendJsonLine(line, level, msg, loc, ctx);
        return;
    }
    AppendLevel(line, level);
    AppendRest(line, level, msg, loc, ctx);
}

std::string FormatLine(Level level, std::string_view msg, const std::source_location& loc,
                       const detail::LineContext& ctx) {
    std::string line;
    line.reserve(msg.size() + 64);
    AppendLine(line, CurrentLineFormat(), level, msg, loc, ctx);
    return line;
}

// True if the text holds nothing but spaces, ampersands and the listed words: " const &" passes,
// "::f(int)" does not. Empty text passes too, which covers a signature ending in its parameter
// list.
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
    // The cast to unsigned char matters because tolower is undefined for negative char values
    // other than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Holds both "warn" and "warning", so the text LevelText gives for each level parses back to
    // that level.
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
    // Written directly because this may run inside an initialisation attempt. The level has just
    // become error, so the line normally passes.
    if (err) WriteDirect(Level::Error, "Set to default log level Error", std::source_location::current());
    return err;
}

Level CurrentLevel() { return static_cast<Level>(State().level.load()); }

void NeverWaitOnStoreInThisThread() { tNeverWait = true; }

// Remembers the earlier value so that scopes can nest: leaving an inner one, or one on a thread
// marked for good, keeps the mark.
NoStoreWaitScope::NoStoreWaitScope() : previous_(tNeverWait) { tNeverWait = true; }

NoStoreWaitScope::~NoStoreWaitScope() { tNeverWait = previous_; }

// Waits for a running attempt to end. lastAttempt is kept, so after a recent failure log calls ask
// the new source only once the pause is over, whereas InitLogging asks it at once.
void SetLevelSource(LevelSource source, std::chrono::milliseconds retryInterval) {
    auto& st = State();
    std::lock_guard lock(st.initMu);
    st.source = std::move(source);
    st.retryInterval = retryInterval;
}

void SetLineFormat(LineFormat format) { State().format.store(static_cast<int>(format)); }

LineFormat CurrentLineFormat() { return static_cast<LineFormat>(State().format.load()); }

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

// Once initialised, a suppressed message costs two atomic loads and no lock. Before that, even a
// message below the current level triggers an attempt, since the level is provisional; the final
// test uses the level the attempt may have set.
bool Begin(Level level) {
    const bool initialised = State().initialised.load(std::memory_order_acquire);
    if (initialised && !Passes(level)) return false;
    if (!initialised) TryInit(true);
    return Passes(level);
}

void Write(Level level, std::string_view msg, const std::source_location& loc, const LineContext& ctx) {
    WriteAll({FormatLine(level, msg, loc, ctx)});
}

}  // namespace detail

bool Enabled(Level level) { return detail::Begin(level); }

LineBlock::LineBlock(Level level) : on_(detail::Begin(level)), level_(level), format_(CurrentLineFormat()) {
    // Every text line of the block starts with the same level field, quoted once rather than per line.
    if (on_ && format_ == LineFormat::Text) AppendLevel(head_, level);
}

void LineBlock::Add(std::initializer_list<std::string_view> parts, const std::source_location& loc) {
    if (!on_) return;
    msg_.clear();
    for (const std::string_view part : parts) msg_ += part;
    if (format_ == LineFormat::Json) {
        AppendJsonLine(text_, level_, msg_, loc, {});
    } else {
        text_ += head_;
        AppendRest(text_, level_, msg_, loc, {});
    }
    ++lines_;
}

void LineBlock::Flush() {
    // lines_ stays 0 when the block is off and returns to 0 after a flush, so the destructor's
    // call then writes nothing.
    if (lines_ == 0) return;
    auto& st = State();
    {
        std::lock_guard lock(st.writeMu);
        if (st.sink) {
            // A sink takes one line a call.
            std::string_view rest(text_);
            while (!rest.empty()) {
                // AppendLine ends each line with a newline, so the search succeeds while text is
                // left. For "ab\ncd\n" end is 3 twice, giving two sink calls.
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

// _Exit does not flush stdio, hence the explicit flush. It also skips static destructors and exit
// handlers, which could pull objects from under threads still running.
void ExitFatal() {
    std::fflush(stdout);
    std::_Exit(1);
}

void WriteFatalAndExit(std::string_view msg, const std::source_location& loc, const LineContext& ctx) {
    // One line, the step's own message as it stands, and the cause beside it.
    WriteAll({FormatLine(Level::Fatal, msg, loc, ctx)});
    ExitFatal();
}

}  // namespace detail

// For "int ns::C::f(int) const" the parameter list opens at index 12, leaving "int ns::C::f"; its
// last top-level space is at 3, so the result starts at 4: "ns::C::f". A " [with " suffix is cut
// first because its template arguments can contain spaces and parentheses of their own.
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
            // The qualifier test rejects groups inside the name: in "void (anonymous
            // namespace)::f(int)" the first group is followed by "::f(int)", so only the second
            // counts. Parentheses within angle brackets, as in "std::function<void(int)>", are
            // ignored.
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
        // Spaces inside brackets do not count, so "std::map<int, int> g" yields "g" and
        // "(anonymous namespace)::f" stays whole.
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
    SetLineFormat(LineFormat::Text);
    SetOutput(nullptr);
}

void StandardErrorLine(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills this call's own struct, whereas localtime shares one buffer between
    // threads. The stamp takes 19 characters and a terminator, well within 32.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = stamp;
    line += ' ';
    line += text;
    line += '\n';
    // The line goes out in one call, so stdio's stream lock keeps it whole among other stdio
    // writers.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace logging
