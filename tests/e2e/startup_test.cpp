// Starts the built collector and checks its life cycle from outside: the log lines of start-up and
// shutdown, the signals, the diagnostics listener and the exit status.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/process.h"
#include "support/http_client.h"

namespace {

using e2e::CollectorProcess;

std::map<std::string, std::string> BaseEnv(uint16_t diagPort) {
    return {{"COLLECTOR_DIAG_PORT", std::to_string(diagPort)}};
}

bool WaitDiagReady(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::HttpRequest(port, "GET", "/debug/pprof/cmdline").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The message values of the lines, in order.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        const auto at = l.find("msg=\"");
        if (at == std::string::npos) continue;
        const auto end = l.find('"', at + 5);
        out.push_back(l.substr(at + 5, end - at - 5));
    }
    return out;
}

TEST(Startup, RunsUntilSignalledThenShutsDownInOrder) {
    const uint16_t diagPort = e2e::FreePort();
    CollectorProcess proc(BaseEnv(diagPort));
    ASSERT_TRUE(WaitDiagReady(diagPort));
    const auto cmdline = testsupport::HttpRequest(diagPort, "GET", "/debug/pprof/cmdline");
    EXPECT_NE(cmdline.body.find("collector"), std::string::npos);

    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(), 0);
    const auto msgs = Messages(proc.Lines());
    const std::vector<std::string> want = {
        "Starting OLTA Collector Service...",
        "Shutting down OLTA Collector Service.",
        "http: Server closed",
        "OLTA Collector Service stopped successfully...",
    };
    EXPECT_EQ(msgs, want);
    // Until the configuration store answers, the level is debug and every line names its source.
    for (const auto& l : proc.Lines()) EXPECT_NE(l.find(" source=\""), std::string::npos) << l;
    EXPECT_EQ(proc.Lines().at(0).rfind(
                  "level=\"info\" msg=\"Starting OLTA Collector Service...\" source=\"main.cpp:main:", 0),
              0u)
        << proc.Lines().at(0);
}

TEST(Startup, SignalsAreQueuedAndASecondChangesNothing) {
    const uint16_t diagPort = e2e::FreePort();
    CollectorProcess proc(BaseEnv(diagPort));
    // Once the diagnostics listener answers, the signals are queued rather than fatal.
    ASSERT_TRUE(WaitDiagReady(diagPort));
    proc.Signal(SIGINT);
    proc.Signal(SIGTERM);
    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(), 0);
    const auto msgs = Messages(proc.Lines());
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Shutting down OLTA Collector Service."), 1);
    EXPECT_EQ(msgs.back(), "OLTA Collector Service stopped successfully...");
}

TEST(Startup, DiagnosticsPortTakenIsLoggedAndServiceRuns) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t taken = ntohs(addr.sin6_port);

    CollectorProcess proc(BaseEnv(taken));
    ASSERT_TRUE(proc.WaitForLine("bind"));
    // Still running: it waits for its signal.
    EXPECT_EQ(proc.WaitExit(std::chrono::milliseconds(300)), -1);
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.WaitExit(), 0);
    const auto msgs = Messages(proc.Lines());
    EXPECT_EQ(msgs.back(), "OLTA Collector Service stopped successfully...");
    ::close(fd);
}

}  // namespace
