// The binary against the local ZooKeeper: its log level is the stored one and follows changes.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/process.h"
#include "support/http_client.h"
#include "support/ports.h"
#include "support/stack.h"

namespace {

using namespace std::chrono_literals;

TEST(LogLevelFromStore, FollowsTheNodeWhileRunning) {
    const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
    if (runDir == nullptr || std::getenv("ZK_URI") == nullptr) GTEST_SKIP() << "the local stack is not up";
    std::filesystem::current_path(runDir);
    ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "warn"));

    const uint16_t restPort = testsupport::FreePort();
    e2e::CollectorProcess proc({{"COLLECTOR_DIAG_PORT", std::to_string(testsupport::FreePort())},
                                {"COLLECTOR_PORT", std::to_string(restPort)}},
                               runDir);
    // At warn, the info lines of start-up are not written. Once it serves, the level changes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").status != 200) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "debug"));
    // Requests write debug lines once the change has arrived.
    bool debugSeen = false;
    for (int i = 0; i < 200 && !debugSeen; ++i) {
        testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive");
        debugSeen = proc.WaitForLine("level=\"debug\"", 100ms);
    }
    ASSERT_TRUE(debugSeen);
    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.WaitExit(), 0);
    const auto lines = proc.Lines();
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("Starting OLTA Collector Service..."), std::string::npos) << l;
    }
    bool sawShutdown = false;
    for (const auto& l : lines) {
        if (l.find("msg=\"Shutting down OLTA Collector Service.\" source=\"main.cpp:main:") !=
            std::string::npos) {
            sawShutdown = true;
        }
    }
    EXPECT_TRUE(sawShutdown);
    ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "error"));
}

}  // namespace
