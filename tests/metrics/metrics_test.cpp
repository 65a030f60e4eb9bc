/*
 * Exercises the metrics registry through its public calls and checks the page it renders in the
 * Prometheus text format. Tests obtain counters, gauges and histograms by name and labels, or
 * register callbacks, change the values, then call Render and compare the text. Requests the
 * registry refuses are checked twice over: the page must not change, and the captured log must
 * hold an error. Two tests hammer one registry from several threads and compare exact totals after
 * the join. The last two cover the process's own metrics, one by handing a whole page to promtool,
 * the other by splitting stat lines.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "metrics/process.h"
#include "support/log_capture.h"
#include "support/metrics_text.h"
#include "support/temp_dir.h"

namespace {

using metrics::Labels;
using metrics::Type;

// Families are registered in the order c, b, a, d and must come out sorted by name. Within
// c_requests_total the labels are sorted by name and the series by their labels, so 200 precedes
// 404 although 404 was requested first.
TEST(MetricsRender, FamiliesByNameWithOneHeaderEachAndEscapedValues) {
    metrics::Registry registry;
    auto& notFound =
        registry.GetCounter("c_requests_total", "Requests.", {{"status", "404"}, {"route", "/a"}});
    auto& ok = registry.GetCounter("c_requests_total", "ignored: the first help counts",
                                   {{"route", "/a"}, {"status", "200"}});
    // This label value holds a quote, a backslash and a newline, and all three must be escaped. In
    // the help text of b_gauge below, only the backslash and the newline are, and its quotes stay
    // as they are.
    auto& odd = registry.GetCounter("c_requests_total", "", {{"route", "q\"uo\\te\nnl"}, {"status", "500"}});
    ok.Add();
    ok.Add();
    notFound.Add();
    odd.Add(5);
    registry.GetGauge("b_gauge", "Help with \\, \"quotes\" and a\nnewline.").Set(-3);
    std::atomic<int64_t> sampled{7};
    // The callback keeps a reference to the local variable, so the registry may be rendered only
    // while that variable lives.
    registry.AddCallback("a_sampled_total", "Sampled.", Type::kCounter, [&] { return sampled.load(); });
    registry.AddCallback("d_state", "Replaced.", Type::kGauge, [] { return int64_t{0}; });
    // Registering the same name, type and labels again replaces the callback, so the page shows 1
    // and not 0, with a single d_state line.
    registry.AddCallback("d_state", "Replaced.", Type::kGauge, [] { return int64_t{1}; });

    const std::string expected =
        "# HELP a_sampled_total Sampled.\n"
        "# TYPE a_sampled_total counter\n"
        "a_sampled_total 7\n"
        "# HELP b_gauge Help with \\\\, \"quotes\" and a\\nnewline.\n"
        "# TYPE b_gauge gauge\n"
        "b_gauge -3\n"
        "# HELP c_requests_total Requests.\n"
        "# TYPE c_requests_total counter\n"
        "c_requests_total{route=\"/a\",status=\"200\"} 2\n"
        "c_requests_total{route=\"/a\",status=\"404\"} 1\n"
        "c_requests_total{route=\"q\\\"uo\\\\te\\nnl\",status=\"500\"} 5\n"
        "# HELP d_state Replaced.\n"
        "# TYPE d_state gauge\n"
        "d_state 1\n";
    EXPECT_EQ(registry.Render(), expected);

    // Sampled again at every render.
    sampled = 9;
    // The leading newline ties the match to the start of a line, so only the sample line itself
    // can satisfy it.
    EXPECT_NE(registry.Render().find("\na_sampled_total 9\n"), std::string::npos) << registry.Render();
}

// Sampled series of one family by their labels: each is read at the render, in label order, and
// registering one again replaces only its own callback.
TEST(MetricsRender, SampledSeriesWithLabelsShareTheirFamily) {
    metrics::Registry registry;
    std::atomic<int64_t> kafka{1};
    registry.AddCallback("s_up", "Up.", Type::kGauge, [&] { return kafka.load(); }, {{"dep", "kafka"}});
    // Callbacks returning a double and an int64_t can share one family. This one is replaced by
    // the next line, so 5 must not appear.
    registry.AddCallback("s_up", "Up.", Type::kGauge, [] { return 5.0; }, {{"dep", "database"}});
    registry.AddCallback("s_up", "Up.", Type::kGauge, [] { return 0.0; }, {{"dep", "database"}});
    // Changed after the registration but before the render: a value read at registration would
    // show up as 1.
    kafka = 0;
    EXPECT_EQ(registry.Render(),
              "# HELP s_up Up.\n"
              "# TYPE s_up gauge\n"
              "s_up{dep=\"database\"} 0\n"
              "s_up{dep=\"kafka\"} 0\n");
    testsupport::LogCapture capture;
    // The same label name given twice is refused, even though the family exists and the type
    // matches.
    registry.AddCallback("s_up", "Up.", Type::kGauge, [] { return 1.0; }, {{"dep", "a"}, {"dep", "b"}});
    // A settable gauge cannot join a family of sampled series, even though both are of the gauge
    // type.
    registry.GetGauge("s_up", "Up.", {{"dep", "zookeeper"}}).Set(1);
    EXPECT_EQ(registry.Render().find("zookeeper"), std::string::npos);
    EXPECT_EQ(registry.Render().find("dep=\"a\""), std::string::npos);
    EXPECT_NE(capture.Text().find("level=\"error\""), std::string::npos);
}

// The address is what proves identity here: both calls must return the same object, so callers may
// list labels in any order and still add to one series.
TEST(MetricsRegistry, OneSeriesWhateverTheOrderOfItsLabels) {
    metrics::Registry registry;
    auto& first = registry.GetCounter("x_total", "X.", {{"a", "1"}, {"b", "2"}});
    auto& second = registry.GetCounter("x_total", "X.", {{"b", "2"}, {"a", "1"}});
    EXPECT_EQ(&first, &second);
    auto& gauge = registry.GetGauge("y", "Y.");
    gauge.Set(10);
    gauge.Add(-4);
    EXPECT_EQ(&registry.GetGauge("y", "Y."), &gauge);
    EXPECT_EQ(gauge.Value(), 6);
}

// A request that does not fit is logged and gets a working instrument that is never rendered; what
// was there before stays as it was.
TEST(MetricsRegistry, RequestsThatDoNotFitAreLoggedAndNotExposed) {
    testsupport::LogCapture capture;
    metrics::Registry registry;
    registry.GetCounter("taken_total", "Taken.", {{"k", "v"}}).Add(3);
    registry.AddCallback("sampled", "Sampled.", Type::kGauge, [] { return int64_t{4}; });
    // The baseline for the whole table: after each refused request the page must equal this text
    // exactly, which also shows that the existing series kept their values.
    const std::string before = registry.Render();

    const struct {
        const char* name;
        // Each request calls through the instrument it gets back, so a refusal must still return
        // something that can be used.
        std::function<void()> request;
    } cases[] = {
        {"gauge under a counter's name", [&] { registry.GetGauge("taken_total", "").Set(1); }},
        {"counter under a callback's name", [&] { registry.GetCounter("sampled", "").Add(); }},
        {"callback under a counter's name",
         [&] { registry.AddCallback("taken_total", "", Type::kCounter, [] { return int64_t{99}; }); }},
        {"callback of another type",
         [&] { registry.AddCallback("sampled", "", Type::kCounter, [] { return int64_t{99}; }); }},
        {"empty callback", [&] { registry.AddCallback("empty", "", Type::kGauge, nullptr); }},
        {"metric name with a dash", [&] { registry.GetCounter("bad-name", "").Add(); }},
        {"metric name starting with a digit", [&] { registry.GetGauge("1st", "").Set(1); }},
        {"empty metric name", [&] { registry.GetCounter("", "").Add(); }},
        {"label name with a colon",
         [&] {
             // Prometheus allows a colon in metric names but not in label names.
             registry.GetCounter("fine_total", "", {{"a:b", "v"}}).Add();
         }},
        {"reserved label name",
         [&] {
             // Label names starting with two underscores are reserved by Prometheus for internal
             // use.
             registry.GetCounter("fine_total", "", {{"__name__", "v"}}).Add();
         }},
        {"label given twice",
         [&] {
             registry.GetGauge("fine", "", {{"a", "1"}, {"a", "2"}}).Set(1);
         }},
        {"histogram under a counter's name",
         [&] { registry.GetHistogram("taken_total", "", {1.0}).Observe(1); }},
        {"histogram with the buckets' own label",
         [&] {
             // The histogram writes its own le label on each bucket line, so a series label of
             // that name would collide with it.
             registry.GetHistogram("fine_seconds", "", {1.0}, {{"le", "1"}}).Observe(1);
         }},
        {"histogram with bounds out of order",
         [&] {
             registry.GetHistogram("fine_seconds", "", {2.0, 1.0}).Observe(1);
         }},
        {"histogram with a bound that is not finite",
         [&] {
             // The +Inf bucket is rendered without being asked for, so callers pass only finite
             // bounds.
             registry.GetHistogram("fine_seconds", "", {1.0, std::numeric_limits<double>::infinity()})
                 .Observe(1);
         }},
        {"callback of the histogram type",
         [&] { registry.AddCallback("fine_seconds", "", Type::kHistogram, [] { return 1.0; }); }},
    };
    for (const auto& c : cases) {
        // Cleared before each request, so that an error logged by an earlier case cannot satisfy
        // this one's check.
        capture.Clear();
        c.request();
        EXPECT_EQ(registry.Render(), before) << c.name;
        EXPECT_NE(capture.Text().find("level=\"error\""), std::string::npos) << c.name;
    }
    // Another family's bounds under a name taken by a histogram do not fit either.
    registry.GetHistogram("h_seconds", "H.", {1.0, 2.0}).Observe(1);
    const std::string withHistogram = registry.Render();
    capture.Clear();
    registry.GetHistogram("h_seconds", "H.", {1.0, 3.0}).Observe(1);
    EXPECT_EQ(registry.Render(), withHistogram);
    EXPECT_NE(capture.Text().find("level=\"error\""), std::string::npos);
    // The refused instrument still counts for its holder: its value reads 2, although no page
    // shows it.
    auto& stray = registry.GetCounter("bad-name", "");
    stray.Add(2);
    EXPECT_EQ(stray.Value(), 2u);
}

TEST(MetricsRegistry, ConcurrentUseLosesNoCount) {
    metrics::Registry registry;
    constexpr int kThreads = 4;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The
        // registry is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < kAdds; ++i) {
                // The lookup is repeated on every pass, so finding or creating a series races with
                // adds and renders as well. Each status gets 4 * 20000 / 2 = 40000 adds.
                registry.GetCounter("hits_total", "Hits.", {{"status", i % 2 == 0 ? "200" : "500"}}).Add();
                // Threads 0 and 2 add one while 1 and 3 subtract one, equally often, so the level
                // ends at 0.
                registry.GetGauge("level", "Level.").Add(t % 2 == 0 ? 1 : -1);
                if (i % 1000 == 0) (void)registry.Render();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(registry.GetCounter("hits_total", "", {{"status", "200"}}).Value(),
              uint64_t{kThreads * kAdds / 2});
    EXPECT_EQ(registry.GetCounter("hits_total", "", {{"status", "500"}}).Value(),
              uint64_t{kThreads * kAdds / 2});
    EXPECT_EQ(registry.GetGauge("level", "").Value(), 0);
}

// Buckets are cumulative, `le` comes after the series' own labels, `+Inf` equals `_count`, and a
// value on a bound falls in that bound's bucket (Prometheus buckets are "less than or equal").
TEST(MetricsRender, HistogramSeriesInTheTextFormat) {
    metrics::Registry registry;
    auto& a = registry.GetHistogram("req_duration_seconds", "Durations.", {0.1, 0.5, 2.5}, {{"route", "/a"}});
    auto& b = registry.GetHistogram("req_duration_seconds", "ignored", {0.1, 0.5, 2.5}, {{"route", "/b"}});
    // Two values are at most 0.1, counting 0.1 itself, and 0.3 makes three at 0.5. None lies
    // between 0.5 and 2.5, so that bucket stays at 3, and 3.0 and 100.0 appear only in +Inf,
    // giving 5. The sum is 103.45.
    for (const double v : {0.05, 0.1, 0.3, 3.0, 100.0}) a.Observe(v);
    EXPECT_EQ(&registry.GetHistogram("req_duration_seconds", "", {0.1, 0.5, 2.5}, {{"route", "/a"}}), &a);
    registry.AddCallback("up_seconds", "Fractional sample.", Type::kGauge, [] { return 1.25; });
    (void)b;

    const std::string expected =
        "# HELP req_duration_seconds Durations.\n"
        "# TYPE req_duration_seconds histogram\n"
        "req_duration_seconds_bucket{route=\"/a\",le=\"0.1\"} 2\n"
        "req_duration_seconds_bucket{route=\"/a\",le=\"0.5\"} 3\n"
        "req_duration_seconds_bucket{route=\"/a\",le=\"2.5\"} 3\n"
        "req_duration_seconds_bucket{route=\"/a\",le=\"+Inf\"} 5\n"
        "req_duration_seconds_sum{route=\"/a\"} 103.45\n"
        "req_duration_seconds_count{route=\"/a\"} 5\n"
        "req_duration_seconds_bucket{route=\"/b\",le=\"0.1\"} 0\n"
        "req_duration_seconds_bucket{route=\"/b\",le=\"0.5\"} 0\n"
        "req_duration_seconds_bucket{route=\"/b\",le=\"2.5\"} 0\n"
        "req_duration_seconds_bucket{route=\"/b\",le=\"+Inf\"} 0\n"
        "req_duration_seconds_sum{route=\"/b\"} 0\n"
        "req_duration_seconds_count{route=\"/b\"} 0\n"
        "# HELP up_seconds Fractional sample.\n"
        "# TYPE up_seconds gauge\n"
        "up_seconds 1.25\n";
    EXPECT_EQ(registry.Render(), expected);

    metrics::Registry plain;
    // NaN compares false with every bound, so it is counted only in +Inf and in the count, and it
    // turns the sum into NaN.
    plain.GetHistogram("plain_seconds", "Plain.", {1}).Observe(std::nan(""));
    EXPECT_NE(plain.Render().find("plain_seconds_bucket{le=\"1\"} 0\nplain_seconds_bucket{le=\"+Inf\"} 1\n"
                                  "plain_seconds_sum NaN\nplain_seconds_count 1\n"),
              std::string::npos)
        << plain.Render();
}

TEST(MetricsRegistry, ConcurrentObservationsLoseNoCount) {
    metrics::Registry registry;
    auto& h = registry.GetHistogram("work_seconds", "Work.", metrics::DurationBuckets());
    constexpr int kThreads = 4;
    constexpr int kObservations = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kObservations; ++i) {
                // Half the values fit under 0.0025 and half exceed 5. As buckets are cumulative,
                // both bounds checked below must show the same 40000, out of 80000 observations.
                h.Observe(i % 2 == 0 ? 0.002 : 7.0);
                if (i % 1000 == 0) (void)registry.Render();
            }
        });
    }
    for (auto& t : threads) t.join();
    const std::string page = registry.Render();
    EXPECT_EQ(testsupport::MetricValue(page, "work_seconds_count"), double{kThreads * kObservations});
    EXPECT_EQ(testsupport::MetricValue(page, "work_seconds_bucket{le=\"0.0025\"}"),
              double{kThreads * kObservations / 2});
    EXPECT_EQ(testsupport::MetricValue(page, "work_seconds_bucket{le=\"5\"}"),
              double{kThreads * kObservations / 2});
    // The expected sum is 40000 * 7.002 = 280080. The tolerance allows for floating-point
    // rounding, which depends on the order in which the threads add.
    EXPECT_NEAR(*testsupport::MetricValue(page, "work_seconds_sum"), kThreads * kObservations / 2 * 7.002,
                1e-3);
}

// A page with every kind of family, the process's own among them, passes Prometheus's own linter.
TEST(MetricsRender, PromtoolAcceptsThePage) {
    metrics::Registry registry;
    registry.GetCounter("collector_things_total", "Things.", {{"result", "ok"}}).Add(3);
    registry.GetGauge("collector_build_info", "Build.", {{"version", "1.0.0"}, {"commit", "abc"}}).Set(1);
    auto& h = registry.GetHistogram("collector_step_duration_seconds", "Steps.", metrics::DurationBuckets(),
                                    {{"route", "/api/v2/x"}});
    h.Observe(0.004);
    h.Observe(12);
    metrics::AddProcessMetrics(registry);
    // Rendered once, so the checks below and promtool all judge the same text.
    const std::string page = registry.Render();
    // A test program that has just started may not have used a clock tick of CPU yet.
    ASSERT_GE(testsupport::MetricValue(page, "process_cpu_seconds_total").value_or(-1), 0) << page;
    for (const char* series : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                               "process_start_time_seconds", "process_virtual_memory_bytes"}) {
        const auto v = testsupport::MetricValue(page, series);
        ASSERT_TRUE(v.has_value()) << series << "\n" << page;
        EXPECT_GT(*v, 0) << series;
    }
    // Started before this test: the kernel's boot time is a whole second, so the start may read
    // up to a second late.
    EXPECT_LE(*testsupport::MetricValue(page, "process_start_time_seconds"),
              static_cast<double>(std::time(nullptr)) + 1);

    testsupport::TempDir dir;
    const auto file = dir.Path() / "page.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(file) << page;
    // Standard error is joined to the output after the redirection, so both end up in out.txt and
    // can be shown when a check fails.
    const std::string command =
        "promtool check metrics < '" + file.string() + "' > '" + (dir.Path() / "out.txt").string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    std::ifstream outFile(dir.Path() / "out.txt");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string out((std::istreambuf_iterator<char>(outFile)), std::istreambuf_iterator<char>());
    // The result of std::system is a wait status on POSIX, so it has to be decoded before the exit
    // code can be read.
    ASSERT_TRUE(WIFEXITED(rc)) << out;
    // 127 is the shell's exit code for a command it cannot find, which is told apart here from a
    // page that promtool rejects.
    ASSERT_NE(WEXITSTATUS(rc), 127) << "promtool is missing: scripts/setup installs Debian's prometheus";
    EXPECT_EQ(WEXITSTATUS(rc), 0) << out << "\n" << page;
}

// The command name in /proc/<pid>/stat is whatever the process was named, spaces and parentheses
// included: the fields are counted from its last closing parenthesis.
TEST(ProcessMetrics, StatFieldsAfterTheCommandName) {
    // In the second case the name is "a b) c": counting from the first closing parenthesis would
    // give an extra field "c)". Without any closing parenthesis, or with an empty line, the result
    // is an empty list.
    const struct {
        std::string stat;
        std::vector<std::string> fields;
    } cases[] = {
        {"42 (collector) S 1 42", {"S", "1", "42"}},
        {"42 (a b) c) R 7", {"R", "7"}},
        {"42 (x", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(metrics::StatFields(c.stat), c.fields) << c.stat;
}

}  // namespace
