#pragma once
// Whether the service can do its work now: each dependency is probed on a thread of its own and
// the outcome kept, so that answering a probe of the service only reads what was last found and
// never waits on a dependency. A probe that has not come back within the staleness limit counts
// as failing: a dependency that hangs is not ready either.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace diag {

struct ReadinessOptions {
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds staleAfter{5000};
};

class Readiness {
  public:
    // True while the dependency serves; it may block, and is then reported failing once stale.
    using Check = std::function<bool()>;

    // `names` in the order they are reported; each fails until its check is set and has passed.
    explicit Readiness(std::vector<std::string> names, ReadinessOptions options = {});
    ~Readiness();
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;

    // Gives the dependency its check, once what it probes exists; a name not given at
    // construction is ignored. What the check reads must live until Stop.
    void SetCheck(std::string_view name, Check check);
    // Probes every dependency each interval until Stop.
    void Start();
    // Joins the probes (each after the check in hand); from then on every dependency fails.
    void Stop();
    // Runs each check that is set once, on this thread: a pass of the probes, for tests.
    void ProbeOnce();

    struct Report {
        bool ready = false;
        std::vector<std::string> failing;  // in the order of the names
    };
    Report Current() const;
    // The same outcomes as series of `registry`, one per dependency, 1 while it is ready: a rule
    // can page on one dependency without scraping the readiness answer. The readiness must outlive
    // the renders of `registry`.
    void Publish(metrics::Registry& registry) const;

  private:
    struct Dependency {
        std::string name;
        Check check;
        bool ok = false;
        std::chrono::steady_clock::time_point at{};  // of the last outcome
    };
    void Probe(size_t index);
    void Record(size_t index, bool ok);
    bool ReadyLocked(const Dependency& d, std::chrono::steady_clock::time_point now) const;

    const ReadinessOptions options_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Dependency> deps_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The body of a readiness answer: {"ready":true,"failing":[]} or
// {"ready":false,"failing":["database","kafka"]}.
std::string ReadinessJSON(const Readiness::Report& report);

}  // namespace diag
