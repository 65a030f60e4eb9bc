#pragma once
// The service's own metrics: counters, gauges and histograms kept in one registry that the entry point builds
// and hands to the modules that count, rendered in the Prometheus text format (version 0.0.4) for the
// diagnostics listener.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Name and value pairs. Their order does not matter: a series is the same whatever order its labels
// come in, and it is rendered with its labels by name.
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram };

class Counter {
  public:
    void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint64_t> value_{0};
};

class Gauge {
  public:
    void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
    void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    int64_t Value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<int64_t> value_{0};
};

// Observations counted in buckets of fixed upper bounds, with their sum. Each bucket is counted
// on its own and made cumulative when rendered, so that an observation is one increment of one
// bucket; the count rendered is the sum of the buckets, so a scrape never shows a `+Inf` bucket
// that differs from `_count`.
class Histogram {
  public:
    // `bounds` ascending and finite; the `+Inf` bucket is implied.
    explicit Histogram(std::vector<double> bounds);
    void Observe(double value);

    struct Snapshot {
        std::vector<uint64_t> cumulative;  // one per bound, then `+Inf`
        double sum = 0;
    };
    Snapshot Take() const;
    const std::vector<double>& Bounds() const { return bounds_; }

  private:
    const std::vector<double> bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
    std::atomic<double> sum_{0};
};

// Bucket bounds in seconds for durations from a millisecond to a minute and more: a chunk applied
// within milliseconds and a forward waiting out a broker's message timeout both fall in a bucket.
const std::vector<double>& DurationBuckets();

// Safe for use from any thread. Counters, gauges and histograms live as long as the registry, so the
// references handed out may be kept. A name is one family, of one type and help text: the first use decides
// them. A request that does not fit (another type under a taken name, a name or label name that
// Prometheus does not allow, a label given twice) is logged and gets an instrument that works but is
// never rendered, so that a mistake in the code can neither end the process nor spoil the page.
class Registry {
  public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
    Gauge& GetGauge(std::string_view name, std::string_view help, const Labels& labels = {});
    // The first use of a name decides its bounds too; a later request with other bounds does not
    // fit. "le" is the buckets' own label and may not be given.
    Histogram& GetHistogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                            const Labels& labels = {});
    // A value read when the page is rendered, from whatever the callback samples: one series, with
    // the labels given. Registering the series again replaces its callback. What the callback reads
    // must outlive the renders of this registry; it runs outside the registry's lock and may take
    // locks of its own.
    void AddCallback(std::string_view name, std::string_view help, Type type, std::function<double()> sample,
                     const Labels& labels = {});

    // Every family, by name, with one HELP and one TYPE line each and its series ordered by labels.
    std::string Render() const;

  private:
    struct Family;
    Family* FamilyFor(std::string_view name, std::string_view help, Type type);

    mutable std::mutex mu_;
    std::map<std::string, std::unique_ptr<Family>, std::less<>> families_;
    // Instruments handed out for requests that did not fit; kept so that their references stay valid.
    std::vector<std::unique_ptr<Counter>> strayCounters_;
    std::vector<std::unique_ptr<Gauge>> strayGauges_;
    std::vector<std::unique_ptr<Histogram>> strayHistograms_;
};

}  // namespace metrics
