/*
 * Checks two pieces of the ZooKeeper client's log handling from tables, with no server and no
 * waiting. The first test hands raw client lines to ParseClientLogLine and compares the level and
 * the rewritten message. The second sends a sequence of messages through one RepeatFilter, passing
 * the time in as an argument, and compares what the filter lets through. Each row there depends on
 * the rows before it.
 */
#include "zkstore/client_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using logging::Level;

TEST(ClientLogLine, LevelsMappedAndTheClientPrefixReplaced) {
    const struct {
        const char* line;
        Level level;
        const char* msg;
    } cases[] = {
        {"2026-12-16 07:30:00,123:4242(0x7f3a2b1c0640):ZOO_ERROR@handle_socket_error_msg@3016: Socket "
         "[127.0.0.1:1] zk retcode=-4, errno=111(Connection refused): server refused to accept the client",
         Level::Error,
         "zookeeper client: Socket [127.0.0.1:1] zk retcode=-4, errno=111(Connection refused): server "
         "refused "
         "to accept the client (handle_socket_error_msg:3016)"},
        {"2026-12-16 07:30:00,123:4242(0x7f3a2b1c0640):ZOO_WARN@zookeeper_interest@2218: Exceeded deadline "
         "by "
         "13ms",
         Level::Warn, "zookeeper client: Exceeded deadline by 13ms (zookeeper_interest:2218)"},
        {"2026-12-16 07:30:00,123:4242(0x7f3a2b1c0640):ZOO_INFO@check_events@2478: session establishment "
         "complete",
         Level::Debug, "zookeeper client: session establishment complete (check_events:2478)"},
        {"2026-12-16 07:30:00,123:4242(0x7f3a2b1c0640):ZOO_DEBUG@send_ping@1950: Sending ping", Level::Debug,
         "zookeeper client: Sending ping (send_ping:1950)"},
        // The text may itself hold what looks like the client's prefix.
        {"2026-12-16 07:30:00,123:1(0x1):ZOO_ERROR@f@7: path /a@b):ZOO_INFO@g@8: x", Level::Error,
         "zookeeper client: path /a@b):ZOO_INFO@g@8: x (f:7)"},
        {"2026-12-16 07:30:00,123:1(0x1):ZOO_ERROR@f@7: ", Level::Error, "zookeeper client:  (f:7)"},
        // A line of another shape, or a level the client does not have, is kept whole as a warning.
        {"log_message: Unable to allocate memory buffer", Level::Warn,
         "zookeeper client: log_message: Unable to allocate memory buffer"},
        {"2026-12-16 07:30:00,123:1(0x1):ZOO_ERROR@truncated", Level::Warn,
         "zookeeper client: 2026-12-16 07:30:00,123:1(0x1):ZOO_ERROR@truncated"},
        {"2026-12-16 07:30:00,123:1(0x1):ZOO_INVALID@f@7: odd", Level::Warn, "zookeeper client: odd (f:7)"},
    };
    for (const auto& c : cases) {
        const auto parsed = zkstore::ParseClientLogLine(c.line);
        EXPECT_EQ(parsed.level, c.level) << c.line;
        EXPECT_EQ(parsed.msg, c.msg) << c.line;
    }
}

// Each message on its own: a repeat inside the window since the last one written is counted, and the
// next one written carries the count.
TEST(ClientLogRepeats, RepeatsWithinTheWindowAreCountedNotWritten) {
    using std::chrono::milliseconds;
    // The window is 10 s from the last written line, its end excluded. "refused" is written at 0,
    // and the repeats at 1000 and 9999 are held. At 10000 the window is over, although a repeat
    // came 1 ms earlier, so the line is written with a count of 2. The one held at 10001 gives the
    // count of 1 at 25000. Nothing is held before 40000, so no suffix is added.
    const struct {
        milliseconds at;
        const char* msg;
        // Empty when the filter holds the message back.
        std::optional<std::string> out;
    } steps[] = {
        {milliseconds(0), "refused", "refused"},
        {milliseconds(1000), "refused", std::nullopt},
        {milliseconds(2000), "delaying", "delaying"},
        {milliseconds(9999), "refused", std::nullopt},
        {milliseconds(10000), "refused", "refused [2 more like it not written]"},
        {milliseconds(10001), "refused", std::nullopt},
        {milliseconds(12000), "delaying", "delaying"},
        {milliseconds(25000), "refused", "refused [1 more like it not written]"},
        {milliseconds(40000), "refused", "refused"},
    };
    // One filter serves all the steps, because its counts and last written times must carry over
    // from step to step.
    zkstore::RepeatFilter filter;
    // A made-up base time, so the steps span 40 seconds without any sleeping.
    const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    for (const auto& s : steps) {
        EXPECT_EQ(filter.Pass(s.msg, start + s.at), s.out) << s.msg << " at " << s.at.count() << " ms";
    }
}

}  // namespace
