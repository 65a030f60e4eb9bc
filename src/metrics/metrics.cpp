/*
 * Keeps metric instruments in families keyed by name and renders them as Prometheus text. The Get
 * methods and AddCallback check the names and labels first, use the labels in name order as the
 * series key, and find or create the family under mu_. A request that does not fit is logged, and
 * a Get method then hands back an instrument that no family holds. Updates to an instrument go
 * straight to its atomics without the mutex. Render formats the stored instruments under mu_ and
 * runs the callbacks after releasing it.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "logging/logging.h"

namespace metrics {

namespace {

const logging::LogFields kMetrics{"COLLECTOR", "METRICS", {}};

// Letters are tested as ASCII ranges, so the locale has no say. A digit is refused only in first
// place: "a1" passes and "1a" does not.
bool IsNameChar(char c, bool first, bool colonAllowed) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
    if (c == ':') return colonAllowed;
    return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view name, bool colonAllowed) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (!IsNameChar(name[i], i == 0, colonAllowed)) return false;
    }
    return true;
}

// The labels by name, or nothing when a name is not allowed (names beginning "__" are Prometheus's
// own) or given twice.
std::optional<Labels> Canonical(const Labels& labels) {
    Labels sorted = labels;
    // Sorting brings equal names together, so the comparison with the neighbour below finds every
    // duplicate.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        const std::string& name = sorted[i].first;
        // Metric names may hold a colon, label names may not, hence the false.
        if (!ValidName(name, false) || name.rfind("__", 0) == 0) return std::nullopt;
        if (i > 0 && sorted[i - 1].first == name) return std::nullopt;
    }
    return sorted;
}

const char* TypeText(Type type) {
    switch (type) {
        case Type::kCounter:
            return "counter";
        case Type::kHistogram:
            return "histogram";
        default:
            return "gauge";
    }
}

// The shortest text that reads back as the same double, in the spellings the text format takes
// for the values that are not finite.
std::string FormatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[32];
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
    // to_chars writes no terminating zero; r.ptr marks the end.
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, r.ptr);
}

// Bounds must rise strictly: {1, 1} fails, as it would give two buckets the same `le`. An empty
// list passes and leaves only the +Inf bucket.
bool ValidBounds(const std::vector<double>& bounds) {
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) return false;
    }
    return true;
}

// Escapes backslashes and line feeds, which would otherwise break the line-based format. Double
// quotes are escaped only for label values, which stand in quotes; HELP text keeps them as they
// are.
void AppendEscaped(std::string& out, std::string_view text, bool quotes) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// `le`, when given, comes last, as the bucket's own label.
std::string SeriesName(std::string_view name, const Labels& labels, std::string_view le = {}) {
    // With the name "x_bucket", the label op "read" and an `le` of "0.5" this gives
    // x_bucket{op="read",le="0.5"}. With neither labels nor `le` the braces are left out.
    std::string out(name);
    if (labels.empty() && le.empty()) return out;
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += ',';
        out += labels[i].first;
        out += "=\"";
        AppendEscaped(out, labels[i].second, true);
        out += '"';
    }
    if (!le.empty()) {
        if (!labels.empty()) out += ',';
        out += "le=\"";
        out += le;
        out += '"';
    }
    out += '}';
    return out;
}

void AppendHistogram(std::string& out, const std::string& name, const Labels& labels, const Histogram& h) {
    // One snapshot feeds all the lines; taking another for the count could let it differ from the
    // +Inf bucket.
    const Histogram::Snapshot snap = h.Take();
    const auto& bounds = h.Bounds();
    for (size_t i = 0; i < snap.cumulative.size(); ++i) {
        const std::string le = i < bounds.size() ? FormatValue(bounds[i]) : "+Inf";
        out += SeriesName(name + "_bucket", labels, le) + " " + std::to_string(snap.cumulative[i]) + "\n";
    }
    out += SeriesName(name + "_sum", labels) + " " + FormatValue(snap.sum) + "\n";
    // Take returns at least the +Inf bucket, even without bounds, so back() is valid here.
    out += SeriesName(name + "_count", labels) + " " + std::to_string(snap.cumulative.back()) + "\n";
}

}  // namespace

// The bucket count is taken from bounds_, which is declared and so initialised first; the
// parameter has been moved from by then. make_unique starts the counts at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double value) {
    // The first bucket whose bound is at least the value; NaN, at most no bound, falls in +Inf.
    const size_t i =
        std::isnan(value)
            ? bounds_.size()
            : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
    // With the bounds of DurationBuckets, 0.003 and 0.005 both go to index 2 (bound 0.005), and
    // 200 goes to index 16, the +Inf bucket after the sixteen bounds.
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

// Turns separate bucket counts into running totals: 2, 0, 3 become 2, 2, 5. The loads are not one
// atomic step, so an Observe running meanwhile may show in the sum and not yet in the buckets, or
// the reverse.
Histogram::Snapshot Histogram::Take() const {
    Snapshot snap;
    snap.cumulative.reserve(bounds_.size() + 1);
    uint64_t total = 0;
    for (size_t i = 0; i <= bounds_.size(); ++i) {
        total += buckets_[i].load(std::memory_order_relaxed);
        snap.cumulative.push_back(total);
    }
    snap.sum = sum_.load(std::memory_order_relaxed);
    return snap;
}

const std::vector<double>& DurationBuckets() {
    static const std::vector<double> bounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1,      2.5,   5,    10,    30,   60,  120};
    return bounds;
}

// The type is fixed at creation and decides which map is used. A counter or gauge family holds
// either instruments or samples, not both, so that no series is rendered twice.
struct Registry::Family {
    std::string help;
    Type type;
    // Series by their labels in name order.
    std::map<Labels, std::unique_ptr<Counter>> counters;
    std::map<Labels, std::unique_ptr<Gauge>> gauges;
    std::map<Labels, std::unique_ptr<Histogram>> histograms;
    std::vector<double> bounds;  // of a histogram family
    // The series of a family whose values are sampled at render time, by their labels.
    std::map<Labels, std::shared_ptr<const std::function<double()>>> samples;
};

Registry::Registry() = default;

// Defined here, where Family is complete, because destroying the map's unique_ptrs needs the full
// type.
Registry::~Registry() = default;

// The caller must hold mu_. An unknown name creates the family, so names have to be checked before
// the call. For a known name the help passed is ignored, and a different type yields null.
Registry::Family* Registry::FamilyFor(std::string_view name, std::string_view help, Type type) {
    auto it = families_.find(name);
    if (it == families_.end()) {
        auto family = std::make_unique<Family>();
        family->help = std::string(help);
        family->type = type;
        it = families_.emplace(std::string(name), std::move(family)).first;
    }
    return it->second->type == type ? it->second.get() : nullptr;
}

Counter& Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
    // Needs no shared state, so it is done before the lock is taken.
    const auto canonical = Canonical(labels);
    Counter* stray = nullptr;
    {
        std::lock_guard lock(mu_);
        Family* family = canonical && ValidName(name, true) ? FamilyFor(name, help, Type::kCounter) : nullptr;
        if (family != nullptr && family->samples.empty()) {
            // A non-null family implies that canonical holds a value. The map owns the counter
            // through a pointer and no entry is erased, so the reference returned stays valid as
            // other series are added.
            auto& slot = family->counters[*canonical];
            if (!slot) slot = std::make_unique<Counter>();
            return *slot;
        }
        strayCounters_.push_back(std::make_unique<Counter>());
        stray = strayCounters_.back().get();
    }
    // Logged after the block has released mu_, so other threads do not wait on the logger.
    kMetrics.Errorf("metric %s: not a counter with valid labels; it is not exposed", name);
    return *stray;
}

Gauge& Registry::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
    const auto canonical = Canonical(labels);
    Gauge* stray = nullptr;
    {
        std::lock_guard lock(mu_);
        Family* family = canonical && ValidName(name, true) ? FamilyFor(name, help, Type::kGauge) : nullptr;
        // Gauges follow the same steps as counters: a name already fed by callbacks is refused,
        // even when its type matches.
        if (family != nullptr && family->samples.empty()) {
            auto& slot = family->gauges[*canonical];
            if (!slot) slot = std::make_unique<Gauge>();
            return *slot;
        }
        strayGauges_.push_back(std::make_unique<Gauge>());
        stray = strayGauges_.back().get();
    }
    kMetrics.Errorf("metric %s: not a gauge with valid labels; it is not exposed", name);
    return *stray;
}

Histogram& Registry::GetHistogram(std::string_view name, std::string_view help,
                                  const std::vector<double>& bounds, const Labels& labels) {
    auto canonical = Canonical(labels);
    if (canonical && std::any_of(canonical->begin(), canonical->end(),
                                 [](const auto& label) { return label.first == "le"; })) {
        // Dropping the labels sends a request that uses "le" down the same path as any other
        // invalid one.
        canonical.reset();
    }
    Histogram* stray = nullptr;
    {
        std::lock_guard lock(mu_);
        const bool fits = canonical && ValidName(name, true) && ValidBounds(bounds);
        Family* family = fits ? FamilyFor(name, help, Type::kHistogram) : nullptr;
        // A family without series takes the bounds of this request. If {1, 5} came first, a later
        // {1, 10} fails the comparison below and gets a stray.
        if (family != nullptr && family->histograms.empty()) family->bounds = bounds;
        if (family != nullptr && family->bounds == bounds) {
            auto& slot = family->histograms[*canonical];
            if (!slot) slot = std::make_unique<Histogram>(bounds);
            return *slot;
        }
        strayHistograms_.push_back(std::make_unique<Histogram>(bounds));
        stray = strayHistograms_.back().get();
    }
    kMetrics.Errorf("metric %s: not a histogram with these bounds and valid labels; it is not exposed", name);
    return *stray;
}

void Registry::AddCallback(std::string_view name, std::string_view help, Type type,
                           std::function<double()> sample, const Labels& labels) {
    const auto canonical = Canonical(labels);
    {
        std::lock_guard lock(mu_);
        // A callback returns a single number, which cannot fill a histogram's buckets, so that
        // type is refused, as is an empty function. These tests come before FamilyFor so that a
        // refused request creates no family.
        Family* family = canonical && ValidName(name, true) && sample && type != Type::kHistogram
                             ? FamilyFor(name, help, type)
                             : nullptr;
        if (family != nullptr && family->counters.empty() && family->gauges.empty()) {
            // Replacing the pointer leaves the old callback alive for a Render that has already
            // copied it.
            family->samples[*canonical] = std::make_shared<const std::function<double()>>(std::move(sample));
            return;
        }
    }
    kMetrics.Errorf("metric %s: the name is taken by another kind of metric or not valid; it is not exposed",
                    name);
}

std::string Registry::Render() const {
    struct Item {
        std::string header;
        std::string series;  // the rendered lines of counters and gauges
        std::vector<std::pair<std::string, std::shared_ptr<const std::function<double()>>>> samples;
    };
    std::vector<Item> items;
    {
        std::lock_guard lock(mu_);
        items.reserve(families_.size());
        for (const auto& [name, family] : families_) {
            Item item;
            item.header = "# HELP " + name + " ";
            AppendEscaped(item.header, family->help, false);
            item.header += "\n# TYPE " + name + " " + TypeText(family->type) + "\n";
            for (const auto& [labels, counter] : family->counters) {
                item.series += SeriesName(name, labels) + " " + std::to_string(counter->Value()) + "\n";
            }
            for (const auto& [labels, gauge] : family->gauges) {
                item.series += SeriesName(name, labels) + " " + std::to_string(gauge->Value()) + "\n";
            }
            for (const auto& [labels, histogram] : family->histograms) {
                AppendHistogram(item.series, name, labels, *histogram);
            }
            // Only the pointer is copied under the lock. As the calls come later, two renders may
            // run the same callback at once, so callbacks must allow that.
            for (const auto& [labels, sample] : family->samples) {
                item.samples.emplace_back(SeriesName(name, labels), sample);
            }
            items.push_back(std::move(item));
        }
    }
    // Callbacks run outside the lock: they take the locks of what they read, which may be held by a
    // thread that is itself registering a metric.
    std::string out;
    for (const auto& item : items) {
        out += item.header;
        out += item.series;
        for (const auto& [series, sample] : item.samples)
            out += series + " " + FormatValue((*sample)()) + "\n";
    }
    return out;
}

}  // namespace metrics
