#pragma once
// The service's diagnostics: one line per message on standard output (or where SetOutput sends
// them), key=value by default or a JSON object, at a process-wide level that comes from the
// configuration store and follows its changes.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "errs/errs.h"
#include "gofmt/gofmt.h"

namespace logging {

// Most severe first.
enum class Level : int { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

const char* LevelText(Level level);
errs::Result<Level> ParseLevel(std::string_view text);

// Sets the current level from a level name (any letter case). An unknown name sets the level to
// error, logs "Set to default log level Error" and returns the parse error.
errs::Error SetLogLevel(std::string_view text);
Level CurrentLevel();
// Whether a message of this level would be written now: for a caller that would otherwise make
// what only such a message needs.
bool Enabled(Level level);

// Later values of the stored level, one text each; Next blocks and returns false once closed.
class LevelUpdates {
  public:
    virtual ~LevelUpdates() = default;
    virtual bool Next(std::string& level) = 0;
};

struct LevelWatch {
    std::string level;
    std::shared_ptr<LevelUpdates> updates;
};

// How a line is laid out: the key=value text every deployment reads today, or one JSON object a
// line with a timestamp and the call site's module and operation words, for log shippers. Set once
// at start-up, before the first line; a line is laid out wholly in one format.
enum class LineFormat : int { Text = 0, Json };
void SetLineFormat(LineFormat format);
LineFormat CurrentLineFormat();

// A field of a line beside its message, written in both formats after the message and before the
// source. Its key must not be one the logger writes itself (level, msg, error, source, time,
// module, op).
struct Field {
    std::string_view key;
    std::string_view value;
};

// Reads the stored level and subscribes to its changes (the configuration store's GetLogLevelW).
using LevelSource = std::function<errs::Result<LevelWatch>()>;

// How long a failed read of the level holds off the next attempt: every attempt may block on the
// configuration store's connect retries.
inline constexpr std::chrono::milliseconds kDefaultLevelRetryInterval{5000};

// Installs the level source; until one is installed the source reports that no store is configured.
// While the source fails the level is debug, and a later log call tries it again once retryInterval
// has passed since the last attempt ended. A logger already set up keeps following its first source.
void SetLevelSource(LevelSource source, std::chrono::milliseconds retryInterval = kDefaultLevelRetryInterval);

// Where the lines go. The sink gets one whole line at a time, newline included, never from two
// threads at once; it must not log. nullptr sends the lines to standard output. It may be changed
// while other threads log: each line goes wholly to the old sink or wholly to the new one.
using Output = std::function<void(std::string_view line)>;
void SetOutput(Output sink);

// Sets the logger up; the first log call does this, nothing else needs to.
void InitLogging();

// A line on standard error outside the structured log, with the local date and time in front
// ("2006/01/02 15:04:05 "), for the few messages the service has always written there.
void StandardErrorLine(std::string_view text);

// Marks the calling thread as one that must never wait on the store (an event-loop thread): its
// messages go out at the current level and leave store attempts to other threads.
void NeverWaitOnStoreInThisThread();

// The same for as long as it lives, on any thread: for code that the store's own client calls, which
// would otherwise wait on the very connection it is serving.
class NoStoreWaitScope {
  public:
    NoStoreWaitScope();
    ~NoStoreWaitScope();
    NoStoreWaitScope(const NoStoreWaitScope&) = delete;
    NoStoreWaitScope& operator=(const NoStoreWaitScope&) = delete;

  private:
    bool previous_;
};

// Thrown by Panicf after its line is written: it ends the calling task.
class Panic : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// What a line carries besides its level and message: the text format writes only the fields (and
// a fatal line's cause), the JSON format all of it.
struct LineContext {
    std::string_view module;
    std::string_view op;
    const errs::Error* status = nullptr;
    std::span<const Field> fields;
};

// Decides, for a message of this level, whether it is written; initialises the logger first when
// needed. A fatal or panic message that is not written does not end anything either.
bool Begin(Level level);
void Write(Level level, std::string_view msg, const std::source_location& loc, const LineContext& ctx = {});
[[noreturn]] void ExitFatal();
// Writes a fatal line, preceded by an error line naming the cause unless the message already
// does, then ends the process.
[[noreturn]] void WriteFatalAndExit(std::string_view msg, const std::source_location& loc,
                                    const LineContext& ctx);

}  // namespace detail

// A format text with the position of the log call that gave it.
struct Format {
    template <class S>
    requires std::convertible_to<const S&, std::string_view> Format(
        const S& text, std::source_location where = std::source_location::current())  // NOLINT
        : text(text), loc(where) {}
    std::string_view text;
    std::source_location loc;
};

// The first operand of a non-formatting log call, with the position of the call.
struct FirstArg {
    template <class T>
    FirstArg(const T& value, std::source_location where = std::source_location::current())  // NOLINT
        : arg(gofmt::MakeArg(value)), loc(where) {}
    gofmt::Arg arg;
    std::source_location loc;
};

namespace detail {

template <class... Args>
void LogfWith(const LineContext& ctx, Level level, const Format& f, const Args&... args) {
    if (Begin(level)) Write(level, gofmt::Sprintf(f.text, args...), f.loc, ctx);
}

template <class... Args>
void LogWith(const LineContext& ctx, Level level, const FirstArg& first, const Args&... rest) {
    if (Begin(level)) {
        const gofmt::Arg list[] = {first.arg, gofmt::MakeArg(rest)...};
        Write(level, gofmt::Sprint(std::span<const gofmt::Arg>(list, 1 + sizeof...(Args))), first.loc, ctx);
    }
}

}  // namespace detail

template <class... Args>
void Logf(Level level, const Format& f, const Args&... args) {
    detail::LogfWith({}, level, f, args...);
}

template <class... Args>
void Log(Level level, const FirstArg& first, const Args&... rest) {
    detail::LogWith({}, level, first, rest...);
}

template <class... Args>
void Fatalf(const Format& f, const Args&... args) {
    if (!detail::Begin(Level::Fatal)) return;
    detail::Write(Level::Fatal, gofmt::Sprintf(f.text, args...), f.loc);
    detail::ExitFatal();
}

template <class... Args>
void Fatal(const FirstArg& first, const Args&... rest) {
    if (!detail::Begin(Level::Fatal)) return;
    const gofmt::Arg list[] = {first.arg, gofmt::MakeArg(rest)...};
    detail::Write(Level::Fatal, gofmt::Sprint(std::span<const gofmt::Arg>(list, 1 + sizeof...(Args))),
                  first.loc);
    detail::ExitFatal();
}

template <class... Args>
void Panicf(const Format& f, const Args&... args) {
    if (!detail::Begin(Level::Panic)) return;
    std::string msg = gofmt::Sprintf(f.text, args...);
    detail::Write(Level::Panic, msg, f.loc);
    throw Panic(msg);
}

template <class... Args>
void Error(const FirstArg& first, const Args&... rest) {
    Log(Level::Error, first, rest...);
}
template <class... Args>
void Warn(const FirstArg& first, const Args&... rest) {
    Log(Level::Warn, first, rest...);
}
template <class... Args>
void Info(const FirstArg& first, const Args&... rest) {
    Log(Level::Info, first, rest...);
}
template <class... Args>
void Debug(const FirstArg& first, const Args&... rest) {
    Log(Level::Debug, first, rest...);
}
template <class... Args>
void Errorf(const Format& f, const Args&... args) {
    Logf(Level::Error, f, args...);
}
template <class... Args>
void Infof(const Format& f, const Args&... args) {
    Logf(Level::Info, f, args...);
}
template <class... Args>
void Debugf(const Format& f, const Args&... args) {
    Logf(Level::Debug, f, args...);
}

// The context of a log call: module word, operation word and the error being reported. They tag
// the call site in the code and are not written in the text format, except that a fatal message
// whose context carries an error names it in an "error" field unless the message names it already,
// so that the process's last words say why it ends. The JSON format writes all three.
struct LogFields {
    std::string Mname;
    std::string Op;
    errs::Error Status;

    // The same module and operation with another outcome.
    LogFields WithStatus(errs::Error status) const { return {Mname, Op, std::move(status)}; }

    template <class... Args>
    void Error(const FirstArg& first, const Args&... rest) const {
        detail::LogWith(Context(), Level::Error, first, rest...);
    }
    // An error line with fields of its own beside the message, in both formats.
    template <class... Args>
    void ErrorWithFields(std::initializer_list<Field> fields, const FirstArg& first,
                         const Args&... rest) const {
        detail::LogWith(Context(std::span<const Field>(fields.begin(), fields.size())), Level::Error, first,
                        rest...);
    }
    template <class... Args>
    void Info(const FirstArg& first, const Args&... rest) const {
        detail::LogWith(Context(), Level::Info, first, rest...);
    }
    template <class... Args>
    void Debug(const FirstArg& first, const Args&... rest) const {
        detail::LogWith(Context(), Level::Debug, first, rest...);
    }
    template <class... Args>
    void Errorf(const Format& f, const Args&... args) const {
        detail::LogfWith(Context(), Level::Error, f, args...);
    }
    template <class... Args>
    void Warnf(const Format& f, const Args&... args) const {
        detail::LogfWith(Context(), Level::Warn, f, args...);
    }
    template <class... Args>
    void Infof(const Format& f, const Args&... args) const {
        detail::LogfWith(Context(), Level::Info, f, args...);
    }
    template <class... Args>
    void Debugf(const Format& f, const Args&... args) const {
        detail::LogfWith(Context(), Level::Debug, f, args...);
    }
    template <class... Args>
    void Fatalf(const Format& f, const Args&... args) const {
        if (!detail::Begin(Level::Fatal)) return;
        detail::WriteFatalAndExit(gofmt::Sprintf(f.text, args...), f.loc, Context());
    }
    template <class... Args>
    void Panicf(const Format& f, const Args&... args) const {
        if (!detail::Begin(Level::Panic)) return;
        std::string msg = gofmt::Sprintf(f.text, args...);
        detail::Write(Level::Panic, msg, f.loc, Context());
        throw Panic(msg);
    }

  private:
    detail::LineContext Context(std::span<const Field> fields = {}) const {
        return {Mname, Op, &Status, fields};
    }
};

// Lines of one level gathered and written together when the block ends, in the order added, with
// no other thread's line between them: a chunk's line per record costs one write, not one each.
// Whether the level is written is decided once, when the block is made.
class LineBlock {
  public:
    explicit LineBlock(Level level);
    ~LineBlock() { Flush(); }
    LineBlock(const LineBlock&) = delete;
    LineBlock& operator=(const LineBlock&) = delete;
    bool On() const { return on_; }
    // A line whose message is the parts joined.
    void Add(std::initializer_list<std::string_view> parts,
             const std::source_location& loc = std::source_location::current());
    void Flush();

  private:
    bool on_;
    Level level_;
    LineFormat format_;
    std::string head_;  // `level="..."`, in the text format
    std::string text_;
    std::string msg_;
    size_t lines_ = 0;
};

// The "source" value for a position: base file name, qualified function name and line.
std::string SourceField(const std::source_location& loc);
// The qualified name inside a compiler's function signature ("int ns::C::f(int) const" gives
// "ns::C::f").
std::string QualifiedFunctionName(std::string_view signature);

// For tests only, since the logger is one per process: back to the state before the first log call
// (no level source, output to standard output), so that each test sees its own start-up.
void ResetForTesting();

}  // namespace logging
