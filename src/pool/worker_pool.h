#pragma once
// A fixed number of workers behind an unbounded pending queue. A caller's task joins the queue and
// the caller returns at once; a free worker takes the oldest pending task itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errs/errs.h"
#include "pool/queue.h"
#include "pool/task.h"

namespace pool {

struct PoolOptions {
    // How often the pool's incoming and outgoing totals are logged (when they changed).
    std::chrono::milliseconds totalsTick{30000};
    // How often each worker logs its own total (when it changed).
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

    // Starts the workers.
    void Do(const std::string& name);
    // Queues the task; refused once a shutdown has begun.
    errs::Error AddTask(TaskPtr task);
    // Orderly shutdown: no new tasks; the workers go on with the pending ones for at most
    // `drain`; what is still pending then is dropped and counted in the log. Returns the number
    // of dropped tasks. A second Stop waits for the first and then does nothing.
    size_t Stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));
    // Stops every worker at once; pending tasks are dropped.
    void Abort();
    // Tasks waiting behind the oldest one, which is the next free worker's.
    size_t GetPendingTaskCount();
    int State() const { return state_.load(); }
    int NumWorkers() const { return numWorkers_; }

  private:
    void Work(const std::string& name);
    // Drops what is still queued and tells the workers to finish; `lock` holds mu_ and is
    // released.
    void Close(std::unique_lock<std::mutex>& lock);
    size_t PendingLocked() const { return queue_.Len() > 0 ? queue_.Len() - 1 : 0; }
    void JoinAll();

    const int numWorkers_;
    const PoolOptions options_;
    std::atomic<int> state_{kStateCreated};
    std::mutex shutdownSequencer_;
    std::string name_;

    // Everything below is guarded by mu_.
    std::mutex mu_;
    std::condition_variable workCv_;   // workers: a task, the close or the kill
    std::condition_variable drainCv_;  // a draining Stop: the queue ran empty, or the kill
    Queue<TaskPtr> queue_;             // oldest first
    int idle_ = 0;                     // workers waiting on workCv_
    bool started_ = false;
    bool draining_ = false;
    bool closed_ = false;
    bool killed_ = false;
    uint64_t incomingCount_ = 0;
    uint64_t outgoingCount_ = 0;
    uint64_t reportedIn_ = 0;
    uint64_t reportedOut_ = 0;
    std::chrono::steady_clock::time_point nextTotals_{};
    size_t dropped_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace pool
