#include "diag/diag_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "metrics/metrics.h"
#include "support/http_client.h"
#include "support/metrics_text.h"

namespace {

using testsupport::HttpRequest;

// Members are destroyed in reverse order: served_ first, then the server, then the registry it
// refers to. A future from std::async blocks in its destructor until its task returns, so serving
// must have been told to stop by then.
class DiagServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        served_ = std::async(std::launch::async, [this] { return server_.ListenAndServe(); });
        // Port 0 lets the system pick a free port, so the real number exists only once the
        // listener is bound. Reading Port() before this wait could give 0.
        server_.WaitReady();
        ASSERT_NE(server_.Port(), 0);
    }
    // Also runs after tests that have already called Shutdown, so a repeated call must return
    // normally.
    void TearDown() override { server_.Shutdown(); }

    metrics::Registry metrics_;
    diag::DiagServer server_{0, metrics_};
    std::future<errs::Error> served_;
};

TEST_F(DiagServerTest, RoutesUnderPprof) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* bodyPart;
    };
    // An empty bodyPart is found in any body, so the redirect row checks just the status here and
    // its target is checked after the loop. The cmdline row expects the test binary's name to
    // contain unit_tests.
    const Case cases[] = {
        {"GET", "/debug/pprof/", 200, "<a href='profile'>profile</a>"},
        {"GET", "/debug/pprof/cmdline", 200, "unit_tests"},
        {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1"},
        {"GET", "/debug/pprof/trace?seconds=1", 501, "not available"},
        {"GET", "/debug/pprof/heap", 404, "Unknown profile"},
        {"GET", "/metric", 404, "404 page not found"},
        {"GET", "/debug/pprof", 301, ""},
    };
    for (const auto& c : cases) {
        const auto reply = HttpRequest(server_.Port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.error;
        EXPECT_NE(reply.body.find(c.bodyPart), std::string::npos) << c.target << ": " << reply.body;
    }
    EXPECT_EQ(HttpRequest(server_.Port(), "GET", "/debug/pprof").Header("location"), "/debug/pprof/");
}

// The registry as rendered at the moment of the request, in the Prometheus text format.
TEST_F(DiagServerTest, MetricsPageRendersTheRegistry) {
    metrics_.GetCounter("collector_test_total", "Test.", {{"route", "/a"}}).Add(3);
    std::atomic<int64_t> sampled{0};
    // Each sampling adds one, so the value counts renderings: 1 on the first request and 2 on the
    // second. A cached page or a double sampling would show up as a wrong number.
    metrics_.AddCallback("collector_test_sampled", "Sampled.", metrics::Type::kGauge,
                         [&] { return ++sampled; });
    const auto reply = HttpRequest(server_.Port(), "GET", "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_EQ(reply.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // The whole body can be compared because the registry belongs to this test alone. The sampled
    // metric comes first although it was registered last, so page order is not registration order.
    EXPECT_EQ(reply.body,
              "# HELP collector_test_sampled Sampled.\n"
              "# TYPE collector_test_sampled gauge\n"
              "collector_test_sampled 1\n"
              "# HELP collector_test_total Test.\n"
              "# TYPE collector_test_total counter\n"
              "collector_test_total{route=\"/a\"} 3\n");
    EXPECT_NE(HttpRequest(server_.Port(), "GET", "/metrics").body.find("collector_test_sampled 2\n"),
              std::string::npos);
}

// The listener has no method table: every method reaches the page, with the page's own headers.
TEST_F(DiagServerTest, AnyMethodIsServed) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PROPFIND"}) {
        const auto index = HttpRequest(server_.Port(), method, "/debug/pprof/");
        EXPECT_EQ(index.status, 200) << method << " " << index.error;
        EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8") << method;
        EXPECT_EQ(index.Header("x-content-type-options"), "nosniff") << method;
        const auto cmdline = HttpRequest(server_.Port(), method, "/debug/pprof/cmdline");
        EXPECT_EQ(cmdline.status, 200) << method << " " << cmdline.error;
        EXPECT_EQ(cmdline.Header("content-type"), "text/plain; charset=utf-8") << method;
    }
}

TEST_F(DiagServerTest, SymbolNamesPostedAddresses) {
    char body[64];
    // Addresses are joined by a plus sign. With 64-bit pointers the text takes at most 18 + 4
    // characters and a terminator, well within the buffer.
    std::snprintf(body, sizeof(body), "%p+0x1", reinterpret_cast<void*>(&::getpid));
    const auto reply = HttpRequest(server_.Port(), "POST", "/debug/pprof/symbol", body);
    EXPECT_EQ(reply.status, 200);
    // libc may name the address by an alias of getpid.
    EXPECT_NE(reply.body.find("getpid\n"), std::string::npos) << reply.body;
    // The first newline is also the last character, so the reply has a single line.
    EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << "0x1 names nothing: " << reply.body;
}

TEST_F(DiagServerTest, CpuProfileForRequestedSeconds) {
    // Keep a core busy so the profile has samples to record.
    std::atomic<bool> stop{false};
    std::thread spin([&] {
        // volatile keeps the compiler from dropping the additions.
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
    });
    auto reply = HttpRequest(server_.Port(), "GET", "/debug/pprof/profile?seconds=1");
    // Stopped and joined before the checks: a failed ASSERT returns at once, and destroying a
    // joinable thread would end the process.
    stop = true;
    spin.join();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(reply.Header("content-disposition"), "attachment; filename=\"profile\"");
    // The legacy CPU profile starts with a header of five machine words: 0, 3, 0, period, 0.
    ASSERT_GE(reply.body.size(), 5 * sizeof(uintptr_t));
    uintptr_t header[5];
    // Copied rather than cast, since the string's bytes need not be aligned for machine words. The
    // size check above keeps the copy within the body.
    std::memcpy(header, reply.body.data(), sizeof(header));
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 3u);
}

TEST_F(DiagServerTest, ShutdownClosesIdleKeptAliveConnections) {
    testsupport::HttpConnection conn(server_.Port());
    ASSERT_EQ(conn.Request("GET", "/debug/pprof/").status, 200);
    ASSERT_FALSE(server_.Shutdown());
    // The kept-alive connection is still open on the client's side, so serving ends only if the
    // server closes it. The bounded wait makes a failure show here instead of hanging in get().
    ASSERT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(served_.get().Text(), "http: Server closed");
    EXPECT_EQ(HttpRequest(server_.Port(), "GET", "/debug/pprof/").status, 0);
}

// A running CPU profile keeps the process's profiling timer armed. Asked of the kernel rather than
// of the profiler, whose own state is guarded by locks ThreadSanitizer cannot see.
bool ProfilerRunning() {
    itimerval timer{};
    ::getitimer(ITIMER_PROF, &timer);
    // A disarmed timer reads as zero in all four fields. Seconds alone would not do: a 10 ms
    // interval is 0 s and 10000 µs.
    return timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 0 || timer.it_value.tv_sec != 0 ||
           timer.it_value.tv_usec != 0;
}

// A shutdown during a profile waits for it: the profile is answered whole, on a connection that
// then closes, and only afterwards does serving end. Two seconds leave the shutdown ample time to
// come while the profile runs.
TEST_F(DiagServerTest, ShutdownAnswersTheProfileInProgress) {
    const uint16_t port = server_.Port();
    auto inFlight = std::async(std::launch::async,
                               [port] { return HttpRequest(port, "GET", "/debug/pprof/profile?seconds=5"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Shutdown must not come before the profile has started, or there would be nothing in progress
    // to wait for.
    while (!ProfilerRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(ProfilerRunning());
    ASSERT_FALSE(server_.Shutdown());
    EXPECT_FALSE(ProfilerRunning()) << "Shutdown returned before the profile had finished";
    ASSERT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(served_.get().Text(), "http: Server closed");
    const auto reply = inFlight.get();
    EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(reply.Header("connection"), "close");
    EXPECT_GE(reply.body.size(), 5 * sizeof(uintptr_t));
}

TEST(DiagProfileSeconds, WholeSecondsWithinTheLimitElseTheDefault) {
    // Out-of-range values fall back to 30 instead of being clamped: 3600 is accepted, 3601 gives
    // 30. The first usable value wins, so 7 beats 9, while the broken %3 is passed over and 4 is
    // taken. The 20-digit number exceeds 64 bits and also gives 30.
    const struct {
        const char* query;
        int seconds;
    } cases[] = {
        {"", 30},
        {"seconds=5", 5},
        {"seconds=3600", diag::kMaxProfileSeconds},
        {"seconds=3601", 30},
        {"seconds=0", 30},
        {"seconds=-5", 30},
        {"seconds=5s", 30},
        {"seconds=", 30},
        {"seconds", 30},
        {"seconds=99999999999999999999", 30},
        {"gc=1&seconds=7&seconds=9", 7},
        // The value is unescaped like any query parameter; a broken one counts as absent.
        {"seconds=%31%30", 10},
        {"seconds=%3&seconds=4", 4},
        {"seconds=+5", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(diag::ProfileSeconds(c.query), c.seconds) << c.query;
}

TEST_F(DiagServerTest, PortInUseIsReportedNotFatal) {
    diag::DiagServer second(server_.Port(), metrics_);
    // Called on the test's own thread because a failed bind returns at once.
    const errs::Error err = second.ListenAndServe();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("bind"), std::string::npos) << err.Text();
    EXPECT_EQ(HttpRequest(server_.Port(), "GET", "/debug/pprof/").status, 200);
}

// Liveness answers whatever the dependencies do; readiness names, in its fixed order, every
// dependency whose last probe failed, and answers 200 only when none did.
TEST(DiagReadiness, ReadyOnlyWhenEveryDependencyAnswers) {
    const std::vector<std::string> names = {"database", "kafka", "zookeeper", "journal"};
    const struct {
        std::set<std::string> down;
        int status;
        std::string body;
    } cases[] = {
        {{}, 200, R"({"ready":true,"failing":[]})"},
        {{"database"}, 503, R"({"ready":false,"failing":["database"]})"},
        {{"kafka"}, 503, R"({"ready":false,"failing":["kafka"]})"},
        {{"zookeeper"}, 503, R"({"ready":false,"failing":["zookeeper"]})"},
        {{"journal"}, 503, R"({"ready":false,"failing":["journal"]})"},
        {{"journal", "database"}, 503, R"({"ready":false,"failing":["database","journal"]})"},
    };
    metrics::Registry metrics;
    for (const auto& c : cases) {
        diag::Readiness readiness(names);
        for (const auto& name : names) {
            readiness.SetCheck(name, [&c, name] { return c.down.count(name) == 0; });
        }
        readiness.ProbeOnce();
        const diag::Reply ready = diag::Handle(metrics, "GET", "/readyz", "", &readiness);
        EXPECT_EQ(ready.status, c.status) << c.body;
        EXPECT_EQ(ready.body, c.body + "\n");
        EXPECT_EQ(ready.contentType, "application/json");
        const diag::Reply live = diag::Handle(metrics, "GET", "/healthz", "", &readiness);
        EXPECT_EQ(live.status, 200);
        EXPECT_EQ(live.body, "ok\n");
    }
}

// Until a dependency's part exists and has been probed it is not ready, and once the probes stop
// (the service is stopping) none is.
TEST(DiagReadiness, NotReadyBeforeTheFirstProbeNorAfterTheStop) {
    diag::Readiness readiness({"database", "kafka"});
    EXPECT_EQ(diag::ReadinessJSON(readiness.Current()), R"({"ready":false,"failing":["database","kafka"]})");
    readiness.SetCheck("database", [] { return true; });
    readiness.SetCheck("unknown", [] { return false; });
    readiness.ProbeOnce();
    EXPECT_EQ(diag::ReadinessJSON(readiness.Current()), R"({"ready":false,"failing":["kafka"]})");
    readiness.SetCheck("kafka", [] { return true; });
    readiness.ProbeOnce();
    EXPECT_TRUE(readiness.Current().ready);
    readiness.Stop();
    EXPECT_EQ(readiness.Current().failing, (std::vector<std::string>{"database", "kafka"}));
}

// A probe that hangs holds neither the answer nor the other probes: its dependency turns failing
// once its last outcome is stale, while the others keep being probed.
TEST(DiagReadiness, AHangingProbeIsReportedNotWaitedFor) {
    diag::Readiness readiness({"database", "kafka"},
                              {std::chrono::milliseconds(10), std::chrono::milliseconds(200)});
    std::atomic<bool> hang{false};
    std::latch release(1);
    std::atomic<int> kafkaProbes{0};
    readiness.SetCheck("database", [&] {
        if (hang.load()) release.wait();
        return true;
    });
    readiness.SetCheck("kafka", [&] {
        ++kafkaProbes;
        return true;
    });
    readiness.Start();
    const auto poll = [&](auto done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    ASSERT_TRUE(poll([&] { return readiness.Current().ready; }));
    hang = true;
    ASSERT_TRUE(poll([&] { return readiness.Current().failing == std::vector<std::string>{"database"}; }))
        << diag::ReadinessJSON(readiness.Current());
    const int before = kafkaProbes.load();
    EXPECT_TRUE(poll([&] { return kafkaProbes.load() > before + 2; }));
    release.count_down();
    readiness.Stop();
}

// The metrics page carries each dependency's readiness as /readyz reports it: before its first
// probe, while it answers, once its probe hangs past the staleness limit, and after the stop.
TEST(DiagReadiness, EachDependencyIsASeriesOfTheMetricsPage) {
    metrics::Registry metrics;
    diag::Readiness readiness({"database", "kafka"},
                              {std::chrono::milliseconds(10), std::chrono::milliseconds(200)});
    readiness.Publish(metrics);
    const auto value = [&](const char* dependency) {
        const std::string page = diag::Handle(metrics, "GET", "/metrics", "").body;
        return testsupport::MetricValue(
            page, std::string("collector_dependency_ready{dependency=\"") + dependency + "\"}");
    };
    EXPECT_EQ(value("database"), 0.0);
    EXPECT_EQ(value("kafka"), 0.0);
    std::atomic<bool> hang{false};
    std::atomic<bool> kafkaUp{true};
    std::latch release(1);
    readiness.SetCheck("database", [&] {
        if (hang.load()) release.wait();
        return true;
    });
    readiness.SetCheck("kafka", [&] { return kafkaUp.load(); });
    readiness.Start();
    const auto poll = [&](auto done) {
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    EXPECT_TRUE(poll([&] { return value("database") == 1.0 && value("kafka") == 1.0; }));
    kafkaUp = false;
    EXPECT_TRUE(poll([&] { return value("kafka") == 0.0; }));
    EXPECT_EQ(value("database"), 1.0);
    hang = true;
    EXPECT_TRUE(poll([&] { return value("database") == 0.0; }));
    kafkaUp = true;
    EXPECT_TRUE(poll([&] { return value("kafka") == 1.0; }));
    release.count_down();
    readiness.Stop();
    EXPECT_EQ(value("database"), 0.0);
    EXPECT_EQ(value("kafka"), 0.0);
}

// Bound to one address, the listener is not reachable through another: here IPv6 loopback only.
TEST(DiagServerAddress, ListensOnTheGivenAddressOnly) {
    metrics::Registry metrics;
    diag::DiagServer server(0, metrics, nullptr, "::1");
    auto served = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
    server.WaitReady();
    if (server.Port() == 0) {
        const errs::Error err = served.get();
        GTEST_SKIP() << "no IPv6 loopback here: " << err.Text();
    }
    const auto connects = [&](int family) {
        const int fd = ::socket(family, SOCK_STREAM, 0);
        int rc = -1;
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(server.Port());
            a.sin6_addr = in6addr_loopback;
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(server.Port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        ::close(fd);
        return rc == 0;
    };
    EXPECT_TRUE(connects(AF_INET6));
    EXPECT_FALSE(connects(AF_INET));
    server.Shutdown();
    served.get();

    // An address the host does not have fails the bind, as a taken port does, naming the address.
    diag::DiagServer elsewhere(0, metrics, nullptr, "192.0.2.1");
    const errs::Error err = elsewhere.ListenAndServe();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("listen tcp 192.0.2.1:0: bind"), std::string::npos) << err.Text();
}

}  // namespace
