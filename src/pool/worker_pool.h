#pragma once
// A fixed number of workers behind an unbounded pending queue. A caller's task joins the
// manager's pending queue and the caller returns at once; the manager offers the pending tasks,
// oldest first, to whichever worker is free.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "errs/errs.h"
#include "pool/queue.h"
#include "pool/task.h"

namespace pool {

struct PoolOptions {
    std::chrono::milliseconds managerTick{30000};
    std::chrono::milliseconds workerTick{60000};
};

class WorkerPool {
  public:
    static constexpr int kStateCreated = 1;
    static constexpr int kStateShutdownStarted = 2;
    static constexpr int kStateShutdownCompleted = 4;

    explicit WorkerPool(int numWorkers, PoolOptions options = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts the workers and the manager.
    void Do(const std::string& name);
    // Hands the task to the manager; refused once a shutdown has begun.
    errs::Error AddTask(TaskPtr task);
    // Orderly shutdown: no new tasks; the workers go on with the pending ones for at most
    // `drain`; what is still pending then is dropped and counted in the log. Returns the number
    // of dropped tasks. A second Stop waits for the first and then does nothing.
    size_t Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
    // Stops the manager and every worker at once; pending tasks are dropped.
    void Abort();
    size_t GetPendingTaskCount();
    int State() const { return state_.load(); }
    int NumWorkers() const { return numWorkers_; }

  private:
    void PendingQManager();
    void Work(const std::string& name);
    void JoinAll();

    const int numWorkers_;
    const PoolOptions options_;
    std::atomic<int> state_{kStateCreated};
    std::mutex shutdownSequencer_;
    std::string name_;

    // Everything below is guarded by mu_. `offered_` is the hand-over point between the manager
    // and the workers: one task at a time, taken by whichever worker is free.
    std::mutex mu_;
    std::condition_variable managerCv_;
    std::condition_variable workerCv_;
    uint64_t incomingCount_ = 0;
    bool internalClosed_ = false;
    std::chrono::steady_clock::time_point drainDeadline_{};
    std::optional<TaskPtr> offered_;  // the manager's current task
    uint64_t offeredTaken_ = 0;       // current tasks taken by workers since the manager last looked
    TaskPtr lastTaken_;
    bool taskQClosed_ = false;
    bool killed_ = false;
    size_t dropped_ = 0;
    size_t pendingLen_ = 0;  // mirror of inQ_.Len() for readers other than the manager

    Queue<TaskPtr> inQ_;  // the manager's own
    std::vector<std::thread> threads_;
};

}  // namespace pool
