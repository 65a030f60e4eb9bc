// The binary under a stand-in for systemd: a datagram socket of the test's own as NOTIFY_SOCKET,
// on which READY=1, STOPPING=1 and the watchdog's pings arrive; and SIGHUP, which the service logs
// and lives through.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "e2e/process.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/stack.h"
#include "support/temp_dir.h"

namespace {

using e2e::CollectorProcess;

// The end of the notification socket that systemd would hold.
class NotifySocket {
  public:
    NotifySocket() {
        path_ = (dir_.Path() / "notify").string();
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path)) return;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Ok() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

    // The next message, or "" when none came within `timeout`.
    std::string Next(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    // The next message that is not `skipped`; "" at the deadline.
    std::string NextOtherThan(const std::string& skipped, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::string m = Next(std::max(left, std::chrono::milliseconds(1)));
            if (m != skipped) return m;
        }
        return "";
    }
    // Every message still queued.
    std::vector<std::string> Rest() {
        std::vector<std::string> out;
        for (std::string m; !(m = Next(std::chrono::milliseconds(0))).empty();) out.push_back(m);
        return out;
    }

  private:
    testsupport::TempDir dir_;
    std::string path_;
    int fd_ = -1;
};

bool WaitAlive(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (testsupport::HttpRequest(port, "POST", "/api/v2/collector/isalive").status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The binary in the collector's run directory of the local stack, at the debug level.
class ServiceManager : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        if (runDir == nullptr || std::getenv("ZK_URI") == nullptr)
            GTEST_SKIP() << "the local stack is not up";
        runDir_ = runDir;
        // The stack's store opens the TLS files of the run directory.
        std::filesystem::current_path(runDir_);
        ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "debug"));
    }
    void TearDown() override {
        if (!runDir_.empty()) (void)testsupport::StackStore().SetConfigParam("loglevel", "error");
    }
    std::map<std::string, std::string> Env(uint16_t restPort) const {
        return {{"COLLECTOR_PORT", std::to_string(restPort)},
                {"COLLECTOR_DIAG_PORT", std::to_string(testsupport::FreePort())}};
    }
    std::string runDir_;
};

// READY=1 comes once the REST port answers, STOPPING=1 only after SIGTERM, and the watchdog's pings
// only when the watchdog is meant for this process.
TEST_F(ServiceManager, ReadyStoppingAndWatchdog) {
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        bool pings;
    } cases[] = {
        {"no watchdog", {}, false},
        {"watchdog of 200 ms", {{"WATCHDOG_USEC", "200000"}}, true},
        // Process 1 is never the collector: the variables were inherited from another service.
        {"watchdog meant for another process", {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotifySocket systemd;
        ASSERT_TRUE(systemd.Ok());
        const uint16_t restPort = testsupport::FreePort();
        auto env = Env(restPort);
        env.insert(c.env.begin(), c.env.end());
        env["NOTIFY_SOCKET"] = systemd.Path();
        CollectorProcess proc(env, runDir_);

        ASSERT_EQ(systemd.Next(std::chrono::seconds(30)), "READY=1")
            << ::testing::PrintToString(proc.Lines());
        EXPECT_EQ(testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").status, 200);
        if (c.pings) {
            for (int i = 0; i < 3; ++i) EXPECT_EQ(systemd.Next(std::chrono::seconds(10)), "WATCHDOG=1") << i;
        }
        const auto beforeStop = systemd.Rest();
        EXPECT_EQ(std::count(beforeStop.begin(), beforeStop.end(), "STOPPING=1"), 0);

        proc.Signal(SIGTERM);
        EXPECT_EQ(systemd.NextOtherThan("WATCHDOG=1", std::chrono::seconds(30)), "STOPPING=1");
        EXPECT_EQ(proc.WaitExit(), 0);
        const auto after = systemd.Rest();
        for (const auto& m : after) EXPECT_EQ(m, "WATCHDOG=1");
        if (!c.pings) {
            for (const auto& m : beforeStop) EXPECT_NE(m, "WATCHDOG=1");
            EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
        }
    }
}

// SIGHUP reopens and stops nothing: one line each time, the service goes on serving, and SIGTERM
// still stops it cleanly.
TEST_F(ServiceManager, HangupIsLoggedAndTheServiceKeepsServing) {
    const std::string line = "Received SIGHUP; nothing to reload, the service keeps running";
    NotifySocket systemd;
    ASSERT_TRUE(systemd.Ok());
    const uint16_t restPort = testsupport::FreePort();
    auto env = Env(restPort);
    env["NOTIFY_SOCKET"] = systemd.Path();
    CollectorProcess proc(env, runDir_);
    ASSERT_TRUE(WaitAlive(restPort)) << ::testing::PrintToString(proc.Lines());
    ASSERT_EQ(systemd.Next(std::chrono::seconds(30)), "READY=1");

    auto count = [&] {
        const auto lines = proc.Lines();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("level=\"info\" msg=\"" + line + "\"") != std::string::npos;
        });
    };
    for (int i = 1; i <= 2; ++i) {
        proc.Signal(SIGHUP);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count() < i && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(count(), i) << ::testing::PrintToString(proc.Lines());
        EXPECT_EQ(testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").status, 200);
    }
    EXPECT_TRUE(systemd.Rest().empty());

    proc.Signal(SIGTERM);
    EXPECT_EQ(systemd.Next(std::chrono::seconds(30)), "STOPPING=1");
    ASSERT_EQ(proc.WaitExit(), 0);
    const auto lines = proc.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("OLTA Collector Service stopped successfully..."), std::string::npos);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Shutting down OLTA Collector Service.") != std::string::npos;
                            }),
              1);
}

}  // namespace
