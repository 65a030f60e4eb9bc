/*
 * Runs queued tasks on a fixed set of named threads that share one queue. AddTask appends under
 * mu_ and wakes an idle worker; Work takes tasks out in order, runs them without the lock and
 * writes periodic totals. Stop refuses new tasks, gives the queue a limited time to empty, drops
 * the rest through Close and joins the workers. Abort sets killed_ instead, so workers leave after
 * their current task and queued ones are not run. The queue, the counters and the flags killed_,
 * closed_ and draining_ are guarded by mu_.
 */
#include "pool/worker_pool.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <optional>

#include "logging/logging.h"

namespace pool {

namespace {

constexpr char kShuttingDown[] = "WorkerPool shutting down/already shut down. No new tasks can be served.";
// The pool-wide lines keep the label operators know them by.
constexpr char kQueueLabel[] = "PendingQManager:";

}  // namespace

WorkerPool::WorkerPool(int numWorkers, PoolOptions options) : numWorkers_(numWorkers), options_(options) {}

// Destroying a joinable std::thread ends the process, so workers still held are aborted first.
// After Stop or Abort the list is empty and nothing happens. The lock is released before Abort,
// which takes it again.
WorkerPool::~WorkerPool() {
    bool running = false;
    {
        std::lock_guard lock(mu_);
        for (const auto& t : threads_) running = running || t.joinable();
    }
    if (running) Abort();
}

void WorkerPool::Do(const std::string& name) {
    if ((state_.load() & (kStateShutdownStarted | kStateShutdownCompleted)) != 0) {
        logging::Panicf("WorkerPool in Shutdown progress/complete mode. Cant start now");
    }
    // Set before any worker exists, so workers can read it without the lock.
    name_ = name;
    {
        // New workers block on mu_ at the start of Work until the whole set is created and
        // nextTotals_ is set. With the name "in" and two workers they are called "in#1" and
        // "in#2".
        std::lock_guard lock(mu_);
        started_ = true;
        nextTotals_ = std::chrono::steady_clock::now() + options_.totalsTick;
        for (int k = 1; k <= numWorkers_; ++k) {
            threads_.emplace_back([this, workerName = name + "#" + std::to_string(k)] { Work(workerName); });
        }
    }
    logging::Debugf("Started all (%v) workers..\n", numWorkers_);
    logging::Debugf("%s Running on pool %s :\n", kQueueLabel, name_);
    logging::Infof("Started PendingQManager.. %s", name);
}

errs::Error WorkerPool::AddTask(TaskPtr task) {
    auto refuse = [] {
        logging::Errorf(kShuttingDown);
        return errs::NewText(kShuttingDown);
    };
    // A cheap early refusal without the lock; the deciding test comes below.
    if ((state_.load() & (kStateShutdownStarted | kStateShutdownCompleted)) != 0) return refuse();
    logging::Debugf("Got task %+v on pool %s:\n", task, name_);
    std::unique_lock lock(mu_);
    // The state is checked again under the lock that Stop holds when it begins, so a task is
    // either queued before the stop, and then drained or counted as dropped, or refused.
    if ((state_.load() & (kStateShutdownStarted | kStateShutdownCompleted)) != 0 || killed_) {
        // killed_ is part of the test because Abort sets it without changing state_. The lock goes
        // first so that the refusal is not logged under it.
        lock.unlock();
        return refuse();
    }
    const bool queued = queue_.Len() > 0;
    queue_.EnqueueTUnsafe(task);
    // Skipping the wake-up loses nothing: a busy worker looks at the queue again under this lock
    // before it waits.
    const bool wake = idle_ > 0;
    // The value before the increment, so the first task is logged with Incoming=0.
    const uint64_t before = incomingCount_++;
    const size_t pending = PendingLocked();
    lock.unlock();
    // With every worker busy nobody waits on the condition, and the caller skips the wake-up.
    if (wake) workCv_.notify_one();
    logging::Debugf("%s Incoming task: %+v on pool %s\n", kQueueLabel, task, name_);
    if (queued) {
        logging::Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", kQueueLabel,
                        pending, before, name_);
    } else {
        logging::Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", kQueueLabel,
                        pending, before, name_);
    }
    return {};
}

void WorkerPool::Work(const std::string& name) {
    const std::string label = name + ":";
    uint64_t processed = 0;
    uint64_t reported = 0;
    logging::Debugf("Running: %s\n", name);
    auto nextTick = std::chrono::steady_clock::now() + options_.workerTick;
    std::unique_lock lock(mu_);
    for (;;) {
        // The lock is held at the top of every round. idle_ changes only under it, so AddTask sees
        // an exact count of the workers inside the wait.
        if (!killed_ && !closed_ && queue_.Len() == 0) {
            ++idle_;
            // The wait ends at the nearer of the two report times, so totals are still written
            // when no task arrives.
            workCv_.wait_until(lock, std::min(nextTick, nextTotals_),
                               [&] { return killed_ || closed_ || queue_.Len() > 0; });
            --idle_;
        }
        // Tested before the queue, so after Abort a worker leaves even if tasks are waiting.
        if (killed_) {
            lock.unlock();
            logging::Infof("%s Total jobs processed %v\n", label, processed);
            logging::Infof("%s kill channel! Bailing out...\n", label);
            return;
        }
        if (std::optional<TaskPtr> next = queue_.DequeueTUnsafe()) {
            TaskPtr task = std::move(*next);
            const uint64_t outgoing = ++outgoingCount_;
            const size_t pending = PendingLocked();
            // Copies the shared pointer of the following task for the log line below, which keeps
            // that task alive even if another worker takes and finishes it meanwhile.
            const auto head = queue_.NextItem(nullptr);
            const TaskPtr current = head ? head->first : nullptr;
            // Signals that the last task was taken, not that it has finished; Stop waits for the
            // finish by joining the threads.
            if (draining_ && queue_.Len() == 0) drainCv_.notify_all();
            lock.unlock();
            logging::Debugf(
                "%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
                kQueueLabel, task, outgoing, pending, name_);
            if (current) {
                logging::Debugf(
                    "%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s",
                    kQueueLabel, current, pending, name_);
            }
            logging::Debugf("%s Received task:%v *task=%v\n", label, task.get(), *task);
            const auto start = std::chrono::steady_clock::now();
            try {
                task->Execute();
            } catch (const std::exception& e) {
                // A failing task must not take its worker with it.
                logging::Errorf("%s task failed: %s", label, e.what());
            } catch (...) {
                logging::Errorf("%s task failed: unknown exception", label);
            }
            logging::Debugf("%s Elapsed time:%v\n", label, std::chrono::steady_clock::now() - start);
            ++processed;
            // Taken again because the checks below and the next round read shared state.
            lock.lock();
        }
        // Close has emptied the queue by the time this flag is visible, so no task is left behind
        // by leaving here.
        if (closed_) {
            lock.unlock();
            logging::Errorf("%s taskQ closed. Out!\n", label);
            logging::Errorf("%s Total jobs processed %v\n", label, processed);
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextTotals_) {
            // Whichever worker sees the time first writes the pool's totals.
            nextTotals_ = now + options_.totalsTick;
            // An idle pool writes nothing: with 7 in and 7 out already reported, the line returns
            // only when a counter moves.
            if (incomingCount_ != reportedIn_ || outgoingCount_ != reportedOut_) {
                reportedIn_ = incomingCount_;
                reportedOut_ = outgoingCount_;
                // Copied so that the line can be written without the lock while other workers
                // change the counters.
                const uint64_t in = reportedIn_;
                const uint64_t out = reportedOut_;
                const size_t pending = PendingLocked();
                lock.unlock();
                logging::Debugf(
                    "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in q %d "
                    "on pool %s",
                    kQueueLabel, in, out, pending, name_);
                lock.lock();
            }
        }
        // This count is the worker's own, and again only a change since the last report is
        // written.
        if (now >= nextTick) {
            nextTick = now + options_.workerTick;
            if (processed != reported) {
                reported = processed;
                lock.unlock();
                logging::Debugf("%s Total jobs processed: %v\n", label, processed);
                lock.lock();
            }
        }
    }
}

// Must be entered with mu_ held and returns with it released, so the caller may not touch guarded
// state afterwards without locking again.
void WorkerPool::Close(std::unique_lock<std::mutex>& lock) {
    // Whatever is still queued after the drain time is lost.
    const size_t dropped = queue_.Len();
    // Tasks with no other owner are destroyed here under mu_, so their destructors must not call
    // back into the pool.
    queue_.Init();
    dropped_ = dropped;
    closed_ = true;
    const uint64_t incoming = incomingCount_;
    const uint64_t outgoing = outgoingCount_;
    lock.unlock();
    workCv_.notify_all();
    logging::Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s",
                   kQueueLabel, incoming, outgoing, name_);
    if (dropped > 0) {
        logging::Errorf("DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..",
                        dropped, name_);
    }
}

// Takes the threads out under the lock but joins them without it, since workers need mu_ to
// finish. It must not run on one of the pool's own workers, because a thread cannot join itself.
void WorkerPool::JoinAll() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        threads.swap(threads_);
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
}

size_t WorkerPool::Stop(std::chrono::milliseconds drain) {
    logging::Info("Received stop request");
    // A second Stop waits here for the first, then skips the shutdown and returns the same count.
    std::lock_guard sequencer(shutdownSequencer_);
    if ((state_.load() & kStateShutdownCompleted) == 0) {
        {
            std::unique_lock lock(mu_);
            state_.fetch_or(kStateShutdownStarted);
            // A pool that never started has no workers to drain with; an aborted one is gone.
            if (started_ && !killed_ && !closed_) {
                draining_ = true;
                // The limit covers only emptying the queue; a task already running is waited for
                // without limit in JoinAll. With ten 1 s tasks queued, two workers just free and a
                // drain of 2.5 s, tasks are taken at 0, 1 and 2 s, so six run and Stop returns 4.
                drainCv_.wait_until(lock, std::chrono::steady_clock::now() + drain,
                                    [&] { return killed_ || queue_.Len() == 0; });
                // If Abort cut the drain short, the workers are already leaving through killed_
                // and there is nothing to close.
                if (!killed_) Close(lock);
            }
        }
        JoinAll();
        state_.fetch_or(kStateShutdownCompleted);
        logging::Debug("Everyone stopped!!");
    }
    std::lock_guard lock(mu_);
    return dropped_;
}

// Does not take shutdownSequencer_, so it can interrupt a Stop that is still draining. A running
// Execute is not interrupted; the join waits for it.
void WorkerPool::Abort() {
    bool wasRunning = false;
    uint64_t incoming = 0;
    uint64_t outgoing = 0;
    {
        std::lock_guard lock(mu_);
        // Read before killed_ is set, so a repeated Abort does not log the totals again.
        wasRunning = started_ && !closed_ && !killed_;
        killed_ = true;
        incoming = incomingCount_;
        outgoing = outgoingCount_;
    }
    workCv_.notify_all();
    // Wakes a draining Stop, whose condition also tests killed_.
    drainCv_.notify_all();
    logging::Info("Abort!");
    if (wasRunning) {
        logging::Infof("%s Received kill request! Out!! on pool %s\n", kQueueLabel, name_);
        logging::Infof("%s Total jobs Incoming: %v on pool %s\n", kQueueLabel, incoming, name_);
        logging::Infof("%s Total jobs Outgoing: %v on pool %s\n", kQueueLabel, outgoing, name_);
    }
    JoinAll();
    logging::Debug("Everyone stopped!!");
}

size_t WorkerPool::GetPendingTaskCount() {
    std::lock_guard lock(mu_);
    return PendingLocked();
}

}  // namespace pool
