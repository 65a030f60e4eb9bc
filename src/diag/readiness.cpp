#include "diag/readiness.h"

#include "json/json.h"

namespace diag {

namespace {

struct ReadinessBody {
    bool Ready = false;
    json::Slice<std::string> Failing = json::Slice<std::string>::Empty();

    JSON_FIELDS(ReadinessBody, JSON_FIELD(Ready, "ready"), JSON_FIELD(Failing, "failing"))
};

}  // namespace

Readiness::Readiness(std::vector<std::string> names, ReadinessOptions options) : options_(options) {
    for (auto& name : names) deps_.push_back(Dependency{std::move(name), {}, false, {}});
}

Readiness::~Readiness() { Stop(); }

void Readiness::SetCheck(std::string_view name, Check check) {
    std::lock_guard lock(mu_);
    for (auto& d : deps_) {
        if (d.name == name) d.check = std::move(check);
    }
}

void Readiness::Start() {
    std::lock_guard lock(mu_);
    if (stopping_ || !threads_.empty()) return;
    for (size_t i = 0; i < deps_.size(); ++i) threads_.emplace_back([this, i] { Probe(i); });
}

void Readiness::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        for (auto& d : deps_) d.ok = false;
        threads.swap(threads_);
        cv_.notify_all();
    }
    for (auto& t : threads) t.join();
}

void Readiness::Record(size_t index, bool ok) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    deps_[index].ok = ok;
    deps_[index].at = std::chrono::steady_clock::now();
}

void Readiness::ProbeOnce() {
    for (size_t i = 0; i < deps_.size(); ++i) {
        Check check;
        {
            std::lock_guard lock(mu_);
            check = deps_[i].check;
        }
        if (check) Record(i, check());
    }
}

void Readiness::Probe(size_t index) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        Check check = deps_[index].check;
        lock.unlock();
        if (check) Record(index, check());
        lock.lock();
        cv_.wait_for(lock, options_.interval, [this] { return stopping_; });
    }
}

bool Readiness::ReadyLocked(const Dependency& d, std::chrono::steady_clock::time_point now) const {
    return d.ok && now - d.at <= options_.staleAfter;
}

Readiness::Report Readiness::Current() const {
    const auto now = std::chrono::steady_clock::now();
    Report report;
    std::lock_guard lock(mu_);
    for (const auto& d : deps_) {
        if (!ReadyLocked(d, now)) report.failing.push_back(d.name);
    }
    report.ready = report.failing.empty();
    return report;
}

void Readiness::Publish(metrics::Registry& registry) const {
    for (size_t i = 0; i < deps_.size(); ++i) {
        registry.AddCallback(
            "collector_dependency_ready",
            "1 while the dependency is ready, as /readyz reports it (database, kafka, zookeeper, journal); 0 "
            "otherwise.",
            metrics::Type::kGauge,
            [this, i] {
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard lock(mu_);
                return ReadyLocked(deps_[i], now) ? 1.0 : 0.0;
            },
            {{"dependency", deps_[i].name}});
    }
}

std::string ReadinessJSON(const Readiness::Report& report) {
    ReadinessBody body;
    body.Ready = report.ready;
    for (const auto& name : report.failing) body.Failing.push_back(name);
    return json::Marshal(body);
}

}  // namespace diag
