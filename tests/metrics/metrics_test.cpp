/*
 * Checks a metrics registry by comparing its rendered text exactly and by using the instruments it
 * hands out. Counters and gauges are looked up by name and labels and then changed through the
 * returned reference, while callbacks are read at each render. The tests also cover requests the
 * registry turns down and threads that create, update and render the same series at once.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using metrics::Labels;
using metrics::Type;

TEST(MetricsRender, FamiliesByNameWithOneHeaderEachAndEscapedValues) {
    metrics::Registry registry;
    // Registered before the 200 series and with its labels in the opposite order, yet rendered
    // after it: both the series and the labels inside the braces come out sorted.
    auto& notFound =
        registry.GetCounter("c_requests_total", "Requests.", {{"status", "404"}, {"route", "/a"}});
    auto& ok = registry.GetCounter("c_requests_total", "ignored: the first help counts",
                                   {{"route", "/a"}, {"status", "200"}});
    // In a label value the quote, the backslash and the newline are all escaped. In the help text
    // below, quotes stay as they are.
    auto& odd = registry.GetCounter("c_requests_total", "", {{"route", "q\"uo\\te\nnl"}, {"status", "500"}});
    ok.Add();
    ok.Add();
    notFound.Add();
    odd.Add(5);
    registry.GetGauge("b_gauge", "Help with \\, \"quotes\" and a\nnewline.").Set(-3);
    std::atomic<int64_t> sampled{7};
    registry.AddCallback("a_sampled_total", "Sampled.", Type::kCounter, [&] { return sampled.load(); });
    registry.AddCallback("d_state", "Replaced.", Type::kGauge, [] { return int64_t{0}; });
    // A second callback with the same name and type replaces the first, so d_state renders as 1
    // and appears once.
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
    // The leading newline ties the match to the start of a sample line.
    EXPECT_NE(registry.Render().find("\na_sampled_total 9\n"), std::string::npos) << registry.Render();
}

TEST(MetricsRegistry, OneSeriesWhateverTheOrderOfItsLabels) {
    metrics::Registry registry;
    auto& first = registry.GetCounter("x_total", "X.", {{"a", "1"}, {"b", "2"}});
    auto& second = registry.GetCounter("x_total", "X.", {{"b", "2"}, {"a", "1"}});
    // Comparing addresses shows that both calls return the same instrument, not two with equal
    // values.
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
    // The baseline that each turned-down request below must leave unchanged, values included.
    const std::string before = registry.Render();

    const struct {
        const char* name;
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
             // Nothing else registers fine_total with valid labels, so even a bare header for it
             // would differ from the baseline.
             registry.GetCounter("fine_total", "", {{"a:b", "v"}}).Add();
         }},
        {"reserved label name",
         [&] {
             registry.GetCounter("fine_total", "", {{"__name__", "v"}}).Add();
         }},
        {"label given twice",
         [&] {
             registry.GetGauge("fine", "", {{"a", "1"}, {"a", "2"}}).Set(1);
         }},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the error found afterwards was logged by this request and not
        // by an earlier one.
        capture.Clear();
        c.request();
        EXPECT_EQ(registry.Render(), before) << c.name;
        EXPECT_NE(capture.Text().find("level=\"error\""), std::string::npos) << c.name;
    }
    // The caller still gets a counter that counts, so code holding the reference need not check
    // whether the name was accepted.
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
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < kAdds; ++i) {
                // Looks the series up again on every pass, so that first creation and later
                // lookups race between the threads as well as the additions.
                registry.GetCounter("hits_total", "Hits.", {{"status", i % 2 == 0 ? "200" : "500"}}).Add();
                // Two threads add 1 and two subtract 1 equally often, so the gauge must end at 0.
                registry.GetGauge("level", "Level.").Add(t % 2 == 0 ? 1 : -1);
                // Renders 20 times per thread, while others are creating and changing series.
                if (i % 1000 == 0) (void)registry.Render();
            }
        });
    }
    for (auto& t : threads) t.join();
    // 4 threads with 20000 additions each make 80000, split evenly by the parity of i: 40000 per
    // status. These lookups find the existing series, and the empty help text makes no difference.
    EXPECT_EQ(registry.GetCounter("hits_total", "", {{"status", "200"}}).Value(),
              uint64_t{kThreads * kAdds / 2});
    EXPECT_EQ(registry.GetCounter("hits_total", "", {{"status", "500"}}).Value(),
              uint64_t{kThreads * kAdds / 2});
    EXPECT_EQ(registry.GetGauge("level", "").Value(), 0);
}

}  // namespace
