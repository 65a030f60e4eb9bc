// Liveness, readiness and the metrics page of the built binary against the local stack: each
// dependency taken away in turn shows by name in the readiness answer, and its return makes the
// service ready again.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/process.h"
#include "support/http_client.h"
#include "support/metrics_text.h"
#include "support/ports.h"
#include "support/stack.h"
#include "support/temp_dir.h"

namespace {

// Polled until true, for at most `seconds`.
bool Within(int seconds, const std::function<bool()>& done) {
    for (int i = 0; i < seconds * 10 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
}

class Health : public ::testing::Test {
  protected:
    void SetUp() override {
        // The binary runs in the collector's run directory of the local stack, where its files are.
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        if (runDir == nullptr || std::getenv("STACK_SCRIPT") == nullptr)
            GTEST_SKIP() << "start the local stack";
        proc_ = std::make_unique<e2e::CollectorProcess>(
            std::map<std::string, std::string>{{"COLLECTOR_DIAG_PORT", std::to_string(diagPort_)},
                                               {"COLLECTOR_DIAG_ADDRESS", "127.0.0.1"},
                                               {"COLLECTOR_PORT", std::to_string(testsupport::FreePort())}},
            runDir);
        ASSERT_TRUE(Within(60, [&] { return Ready().status == 200; })) << Ready().body << Log();
    }
    std::string Log() {
        std::string out;
        for (const auto& line : proc_->Lines()) out += line + "\n";
        return out;
    }
    void TearDown() override {
        if (!proc_) return;
        proc_->Signal(SIGTERM);
        EXPECT_EQ(proc_->WaitExit(), 0);
    }
    testsupport::HttpReply Ready() { return testsupport::HttpRequest(diagPort_, "GET", "/readyz"); }

    const uint16_t diagPort_ = testsupport::FreePort();
    std::unique_ptr<e2e::CollectorProcess> proc_;
};

TEST_F(Health, EachDependencyDownIsNamedAndItsReturnMakesTheServiceReady) {
    EXPECT_EQ(Ready().body, "{\"ready\":true,\"failing\":[]}\n");
    EXPECT_EQ(Ready().Header("content-type"), "application/json");
    const struct {
        const char* name;
        const char* stop;
        const char* start;
    } cases[] = {
        {"database", "stop mariadb", "start mariadb"},
        {"kafka", "broker down", "broker up"},
        {"zookeeper", "stop zookeeper", "start zookeeper"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(testsupport::StackCommand(c.stop)) << c.stop;
        const std::string want = std::string("{\"ready\":false,\"failing\":[\"") + c.name + "\"]}\n";
        EXPECT_TRUE(Within(30,
                           [&] {
                               const auto reply = Ready();
                               return reply.status == 503 && reply.body == want;
                           }))
            << c.name << ": " << Ready().body;
        // Alive all the same: a supervisor must not restart a service for its dependencies.
        EXPECT_EQ(testsupport::HttpRequest(diagPort_, "GET", "/healthz").status, 200);
        ASSERT_TRUE(testsupport::StackCommand(c.start)) << c.start;
        EXPECT_TRUE(Within(90, [&] { return Ready().status == 200; })) << c.name << ": " << Ready().body;
    }
}

// The live page as Prometheus scrapes it passes promtool, and carries the families a pager needs.
TEST_F(Health, TheMetricsPagePassesPromtool) {
    const auto reply = testsupport::HttpRequest(diagPort_, "GET", "/metrics");
    ASSERT_EQ(reply.status, 200);
    for (const char* series :
         {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
          "process_start_time_seconds", "collector_journal_max_bytes", "collector_kafka_sends_waiting",
          "collector_kafka_brokers_up", "collector_store_connections_max", "collector_store_connections_open",
          "collector_store_connection_waits_total", "collector_zookeeper_reconnects_total",
          "collector_scheduler_entries", "collector_oldest_unapplied_chunk_age_seconds",
          "collector_kafka_delivery_duration_seconds_count"}) {
        EXPECT_TRUE(testsupport::MetricValue(reply.body, series).has_value()) << series;
    }
    EXPECT_NE(reply.body.find("collector_build_info{commit=\""), std::string::npos);
    testsupport::TempDir dir;
    std::ofstream(dir.Path() / "page.txt") << reply.body;
    const std::string command = "promtool check metrics < '" + (dir.Path() / "page.txt").string() + "' > '" +
                                (dir.Path() / "out.txt").string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream outFile(dir.Path() / "out.txt");
    const std::string out((std::istreambuf_iterator<char>(outFile)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
}

}  // namespace
