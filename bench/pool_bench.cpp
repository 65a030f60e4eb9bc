// Latency of handing a task to the worker pool (AddTask) while every worker is busy,
// which is the state of a loaded collector: the task joins the pending queue and the caller goes
// back to answering its request.
//   build/bench/pool_bench
//
// Each repetition starts a fresh pool, occupies every worker with a task that blocks until the
// repetition ends, then times a fixed number of AddTask calls; the tasks handed over pile up in
// the pending queue (a fixed count, so memory stays bounded) and are dropped by Stop with no drain.
// Besides the mean per call (the benchmark's own time), p50/p90/p99 of the individual calls are
// reported as counters; aggregates are over 9 repetitions (median, min, max).
//
// Argument: the log level the pool runs at. 0 = debug (the collector's level while no
// configuration store is reachable; lines are formatted and then discarded), 1 = info.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/logging.h"
#include "pool/worker_pool.h"

namespace {

constexpr int kWorkers = 5;  // the collector's default COLLECTOR_THREADS
constexpr int kCallsPerRepetition = 20000;
constexpr int kRepetitions = 9;

// Occupies a worker until released; counts how many have started so the benchmark knows when the
// pool has no free worker left.
class Gate {
  public:
    void Enter() {
        std::unique_lock lock(mu_);
        ++entered_;
        cv_.notify_all();
        // Bounded: a benchmark that fails to release must not hang forever.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    }
    bool WaitEntered(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    void Release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool released_ = false;
};

class BlockingTask : public pool::Task {
  public:
    explicit BlockingTask(Gate& gate) : gate_(gate) {}
    void Execute() override { gate_.Enter(); }

  private:
    Gate& gate_;
};

class NoopTask : public pool::Task {
  public:
    void Execute() override {}
};

// A level source that reports a fixed level and no later changes, as a reachable store would.
void UseLogLevel(const char* level) {
    logging::ResetForTesting();
    logging::SetOutput([](std::string_view) {});
    logging::SetLevelSource([level]() -> errs::Result<logging::LevelWatch> {
        return {logging::LevelWatch{level, nullptr}, {}};
    });
    logging::InitLogging();
}

// Shared by the threads of one run; set up and torn down by thread 0.
struct Run {
    std::unique_ptr<pool::WorkerPool> pool;
    std::unique_ptr<Gate> gate;
    pool::TaskPtr task = std::make_shared<NoopTask>();
};
Run gRun;

double Percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

void BM_AddTaskAllWorkersBusy(benchmark::State& state) {
    if (state.thread_index() == 0) {
        UseLogLevel(state.range(0) == 0 ? "debug" : "info");
        gRun.gate = std::make_unique<Gate>();
        gRun.pool = std::make_unique<pool::WorkerPool>(kWorkers);
        gRun.pool->Do("bench");
        for (int i = 0; i < kWorkers; ++i) gRun.pool->AddTask(std::make_shared<BlockingTask>(*gRun.gate));
        if (!gRun.gate->WaitEntered(kWorkers)) state.SkipWithError("workers did not all start");
    }

    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    size_t refused = 0;
    // The loop's start is a barrier for all threads, so the pool is ready before any call.
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const errs::Error err = gRun.pool->AddTask(gRun.task);
        const auto t1 = std::chrono::steady_clock::now();
        if (err) ++refused;
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }

    // Per-thread percentiles, averaged over the threads.
    const auto avg = benchmark::Counter::kAvgThreads;
    state.counters["p50_us"] = benchmark::Counter(Percentile(samples, 0.50), avg);
    state.counters["p90_us"] = benchmark::Counter(Percentile(samples, 0.90), avg);
    state.counters["p99_us"] = benchmark::Counter(Percentile(samples, 0.99), avg);
    state.counters["refused"] = static_cast<double>(refused);

    // The loop's end is a barrier too: every thread's last call has returned before this.
    if (state.thread_index() == 0) {
        state.counters["pending"] = static_cast<double>(gRun.pool->GetPendingTaskCount());
        gRun.gate->Release();
        gRun.pool->Stop(std::chrono::milliseconds(0));
        gRun.pool.reset();
        gRun.gate.reset();
        logging::ResetForTesting();
        logging::SetOutput([](std::string_view) {});
    }
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Real time: a caller that waits for the pool's lock sleeps, so CPU time would understate it.
BENCHMARK(BM_AddTaskAllWorkersBusy)
    ->ArgName("info_level")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kCallsPerRepetition)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Four callers at once: the iteration count is per thread.
BENCHMARK(BM_AddTaskAllWorkersBusy)
    ->ArgName("info_level")
    ->Arg(0)
    ->Arg(1)
    ->Threads(4)
    ->Iterations(kCallsPerRepetition / 4)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
