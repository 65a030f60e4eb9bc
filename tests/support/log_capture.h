#pragma once
// Every log line of a test, kept for its checks instead of going to standard output. Lines may
// come from any thread (workers, the server, client callbacks).

#include <mutex>
#include <regex>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace testsupport {

// Whether a line (without its newline) has the logger's format: the level, then the message and
// the source when present, each value quoted with its quotes and backslashes escaped.
inline bool IsServiceLogLine(const std::string& line) {
    static const std::regex kLine(
        R"re(level="(panic|fatal|error|warning|info|debug|trace)"( msg="([^"\\]|\\.)*")?)re"
        R"re(( source="([^"\\]|\\.)*")?)re");
    return std::regex_match(line, kLine);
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
