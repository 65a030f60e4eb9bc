#pragma once
// The ZooKeeper C client's own diagnostics, which it would otherwise print to standard error in a
// format of its own, taken apart and written through the service's logger.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace zkstore {

struct ClientLogLine {
    logging::Level level = logging::Level::Warn;
    std::string msg;
};

// One line as the client prints it, "<time>:<pid>(0x<thread>):ZOO_<LEVEL>@<function>@<line>: <text>":
// errors stay errors, warnings warnings, and the client's information and debugging lines become
// debug lines. A line of another shape is kept whole, as a warning.
ClientLogLine ParseClientLogLine(std::string_view line);

// While a server is unreachable the client reports every attempt, dozens of lines a second: a line
// that repeats one written less than the window ago is counted instead of written, and the count
// goes with the next one written.
class RepeatFilter {
  public:
    static constexpr std::chrono::seconds kWindow{10};

    // The message to write for `msg` at `now`, or nothing for a repeat within the window.
    std::optional<std::string> Pass(const std::string& msg, std::chrono::steady_clock::time_point now);

  private:
    struct Seen {
        std::chrono::steady_clock::time_point at;
        uint64_t repeats = 0;
    };
    std::map<std::string, Seen, std::less<>> seen_;
};

// Points the client's log at the logger and has the client keep only its warnings and errors. For
// the whole process, since the client has one log stream; later calls do nothing.
void RouteClientLog();

}  // namespace zkstore
