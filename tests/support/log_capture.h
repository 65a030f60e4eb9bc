#pragma once
// Every log line of a test, kept for its checks instead of going to standard output. Lines may
// come from any thread (workers, the server, client callbacks).

#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "json/json.h"
#include "logging/logging.h"
#include "timeutil/timeutil.h"

namespace testsupport {

// Whether a line (without its newline) has the logger's format: the level, then the message and
// the source when present, each value quoted with its quotes and backslashes escaped.
inline bool IsServiceLogLine(const std::string& line) {
    static const std::regex kLine(
        R"re(level="(panic|fatal|error|warning|info|debug|trace)"( msg="([^"\\]|\\.)*")?)re"
        R"re(( source="([^"\\]|\\.)*")?)re");
    return std::regex_match(line, kLine);
}

// The members of a line (without its newline) in the logger's JSON format: one object of strings
// with an RFC 3339 time, a level name and a message; nothing for any other line.
inline std::optional<std::map<std::string, std::string>> ServiceJsonLogLine(const std::string& line) {
    static const std::regex kLevel("panic|fatal|error|warning|info|debug|trace");
    std::map<std::string, std::string> members;
    if (line.empty() || line.front() != '{' || json::Unmarshal(line, members)) return std::nullopt;
    if (members.count("time") == 0 || members.count("msg") == 0 ||
        !std::regex_match(members["level"], kLevel) || timeutil::ParseRFC3339(members["time"]).err) {
        return std::nullopt;
    }
    return members;
}

class LogCapture {
  public:
    // With a level, the logger reads it as if from the store and keeps it; without one it has no
    // store and logs at debug.
    explicit LogCapture(std::string level = {}) {
        logging::ResetForTesting();
        if (!level.empty()) {
            logging::SetLevelSource([level] {
                return errs::Result<logging::LevelWatch>{{level, nullptr}, {}};
            });
        }
        logging::SetOutput([this](std::string_view line) {
            std::lock_guard lock(mu_);
            text_ += line;
        });
    }
    ~LogCapture() { logging::ResetForTesting(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() {
        std::lock_guard lock(mu_);
        return text_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        text_.clear();
    }

  private:
    std::mutex mu_;
    std::string text_;
};

}  // namespace testsupport
