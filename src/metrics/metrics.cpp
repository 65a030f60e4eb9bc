/*
 * Keeps counters, gauges and sampled callbacks in families by name and turns them into Prometheus
 * text. A getter puts the labels into canonical order, finds or creates the family under the
 * registry's mutex, and returns the same instrument for the same series; a request that does not
 * fit gets a stray instrument and a log line instead. A family holds either instruments or one
 * callback, never both. Rendering formats the instruments under the mutex, then samples the
 * callbacks after releasing it.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <optional>

#include "logging/logging.h"

namespace metrics {

namespace {

const logging::LogFields kMetrics{"COLLECTOR", "METRICS", {}};

// Digits are refused in first place, so "2xx" is no name while "x2" is. A colon passes for metric
// names only: "a:b" can name a family but not a label.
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
    // Sorting a copy makes {b, a} and {a, b} the same map key, so both reach one series.
    Labels sorted = labels;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        const std::string& name = sorted[i].first;
        if (!ValidName(name, false) || name.rfind("__", 0) == 0) return std::nullopt;
        // After the sort, equal names are neighbours, so comparing each with the one before finds
        // every duplicate.
        if (i > 0 && sorted[i - 1].first == name) return std::nullopt;
    }
    return sorted;
}

const char* TypeText(Type type) { return type == Type::kCounter ? "counter" : "gauge"; }

// A raw line feed would cut the output line in two. Quotes are escaped only in label values, which
// stand between quotes; help text does not.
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

// Name "x" with labels a=1 and b=2 gives x{a="1",b="2"}; without labels the bare name is returned,
// with no braces.
std::string SeriesName(std::string_view name, const Labels& labels) {
    std::string out(name);
    if (labels.empty()) return out;
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += ',';
        out += labels[i].first;
        out += "=\"";
        AppendEscaped(out, labels[i].second, true);
        out += '"';
    }
    out += '}';
    return out;
}

}  // namespace

struct Registry::Family {
    std::string help;
    // Decides which of the two maps may be filled; the other stays empty.
    Type type;
    // Series by their labels in name order.
    std::map<Labels, std::unique_ptr<Counter>> counters;
    std::map<Labels, std::unique_ptr<Gauge>> gauges;
    // Set for a family whose one value is sampled at render time.
    std::shared_ptr<const std::function<int64_t()>> sample;
};

Registry::Registry() = default;

Registry::~Registry() = default;

// The caller must hold mu_. The first call for a name fixes its help text and type; a later help
// text is ignored, and a different type yields null.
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
    const auto canonical = Canonical(labels);
    Counter* stray = nullptr;
    {
        std::lock_guard lock(mu_);
        // Labels and name are checked before the lookup, so a refused request leaves no empty
        // family behind to be rendered.
        Family* family = canonical && ValidName(name, true) ? FamilyFor(name, help, Type::kCounter) : nullptr;
        if (family != nullptr && !family->sample) {
            // A new series starts as a null pointer in the map and is filled at once. Entries are
            // never erased, which keeps the returned reference valid.
            auto& slot = family->counters[*canonical];
            if (!slot) slot = std::make_unique<Counter>();
            return *slot;
        }
        // Held by pointer, so growth of the vector does not move instruments already handed out.
        strayCounters_.push_back(std::make_unique<Counter>());
        stray = strayCounters_.back().get();
    }
    // Logged after the block has released mu_, so the logger never runs under the registry's lock.
    kMetrics.Errorf("metric %s: not a counter with valid labels; it is not exposed", name);
    return *stray;
}

Gauge& Registry::GetGauge(std::string_view name, std::string_view help, const Labels& labels) {
    const auto canonical = Canonical(labels);
    Gauge* stray = nullptr;
    {
        std::lock_guard lock(mu_);
        Family* family = canonical && ValidName(name, true) ? FamilyFor(name, help, Type::kGauge) : nullptr;
        if (family != nullptr && !family->sample) {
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

void Registry::AddCallback(std::string_view name, std::string_view help, Type type,
                           std::function<int64_t()> sample) {
    {
        std::lock_guard lock(mu_);
        // An empty function is refused here, because calling it in Render would throw.
        Family* family = ValidName(name, true) && sample ? FamilyFor(name, help, type) : nullptr;
        // A family that already has series cannot become a sampled one; one that has only a
        // callback passes and gets it replaced.
        if (family != nullptr && family->counters.empty() && family->gauges.empty()) {
            // Shared ownership lets a render in progress finish with the old callback while a new
            // one takes its place.
            family->sample = std::make_shared<const std::function<int64_t()>>(std::move(sample));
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
        std::string name;
        std::shared_ptr<const std::function<int64_t()>> sample;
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
                // Updates do not take mu_, so a page can mix values from slightly different
                // moments.
                item.series += SeriesName(name, labels) + " " + std::to_string(counter->Value()) + "\n";
            }
            for (const auto& [labels, gauge] : family->gauges) {
                item.series += SeriesName(name, labels) + " " + std::to_string(gauge->Value()) + "\n";
            }
            item.name = name;
            item.sample = family->sample;
            items.push_back(std::move(item));
        }
    }
    // Callbacks run outside the lock: they take the locks of what they read, which may be held by a
    // thread that is itself registering a metric.
    std::string out;
    for (const auto& item : items) {
        out += item.header;
        out += item.series;
        // Only a sampled family gets here with a callback, and its series text is then empty, so
        // its name appears on one value line.
        if (item.sample) out += item.name + " " + std::to_string((*item.sample)()) + "\n";
    }
    return out;
}

}  // namespace metrics
