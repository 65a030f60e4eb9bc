#include "pool/worker_pool.h"

#include <charconv>
#include <cstdlib>
#include <exception>

#include "logging/logging.h"

namespace pool {

namespace {

constexpr char kShuttingDown[] = "WorkerPool shutting down/already shut down. No new tasks can be served.";
}  // namespace

WorkerPool::WorkerPool(int numWorkers, PoolOptions options) : numWorkers_(numWorkers), options_(options) {}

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
    inQ_.Init();
    name_ = name;
    std::lock_guard lock(mu_);
    for (int k = 1; k <= numWorkers_; ++k) {
        threads_.emplace_back([this, workerName = name + "#" + std::to_string(k)] { Work(workerName); });
    }
    logging::Debugf("Started all (%v) workers..\n", numWorkers_);
    threads_.emplace_back([this] { PendingQManager(); });
    logging::Infof("Started PendingQManager.. %s", name);
}

errs::Error WorkerPool::AddTask(TaskPtr task) {
    auto refuse = [] {
        logging::Errorf(kShuttingDown);
        return errs::NewText(kShuttingDown);
    };
    if ((state_.load() & (kStateShutdownStarted | kStateShutdownCompleted)) != 0) return refuse();
    logging::Debugf("Got task %+v on pool %s:\n", task, name_);
    const std::string label = "PendingQManager:";
    std::unique_lock lock(mu_);
    // The state is checked again under the lock that Stop holds while it closes the pending
    // queue, so a task is either in the queue before the close or refused.
    if ((state_.load() & (kStateShutdownStarted | kStateShutdownCompleted)) != 0 || killed_) {
        lock.unlock();
        return refuse();
    }
    // The task goes straight into the manager's keeping: the caller does not wait for the manager
    // thread to wake, which on a loaded machine costs tens of microseconds per chunk. Oldest
    // first: the current slot takes it only when nothing older is pending.
    const bool queued = offered_.has_value() || inQ_.Len() > 0;
    if (queued) {
        inQ_.EnqueueTUnsafe(task);
        pendingLen_ = inQ_.Len();
    } else {
        offered_ = task;
        workerCv_.notify_one();
    }
    const uint64_t before = incomingCount_++;
    const size_t pending = inQ_.Len();
    lock.unlock();
    logging::Debugf("%s Incoming task: %+v on pool %s\n", label, task, name_);
    if (queued) {
        logging::Debugf("%s Queued the task in pending. len=%v Incoming=%v of pool %s\n", label, pending,
                        before, name_);
    } else {
        logging::Debugf("%s Immediately processing the task. len=%v Incoming=%v of pool %s\n", label, pending,
                        before, name_);
    }
    return {};
}

void WorkerPool::PendingQManager() {
    const std::string label = "PendingQManager:";
    uint64_t outgoingCount = 0;
    uint64_t reportedIn = 0;
    uint64_t reportedOut = 0;
    logging::Debugf("%s Running on pool %s :\n", label, name_);
    auto nextTick = std::chrono::steady_clock::now() + options_.managerTick;

    std::unique_lock lock(mu_);
    for (;;) {
        auto drained = [&] { return !offered_ && inQ_.Len() == 0; };
        auto closeNow = [&] {
            return internalClosed_ && (drained() || std::chrono::steady_clock::now() >= drainDeadline_);
        };
        const auto wakeAt = internalClosed_ ? std::min(nextTick, drainDeadline_) : nextTick;
        managerCv_.wait_until(lock, wakeAt, [&] { return killed_ || offeredTaken_ > 0 || closeNow(); });

        if (offeredTaken_ > 0) {
            // Several workers may have taken tasks that AddTask put in the slot directly.
            outgoingCount += offeredTaken_;
            offeredTaken_ = 0;
            TaskPtr moved = std::move(lastTaken_);
            // AddTask fills the current slot itself when nothing is pending.
            std::optional<TaskPtr> next = offered_ ? std::nullopt : inQ_.DequeueTUnsafe();
            pendingLen_ = inQ_.Len();
            if (next) {
                offered_ = std::move(*next);
                workerCv_.notify_one();
            }
            const TaskPtr current = offered_.value_or(nullptr);
            const size_t pending = inQ_.Len();
            lock.unlock();
            logging::Debugf(
                "%s Moved task out of pending to taskQ. task=%v Outgoing=%v and pending is %d of pool %s",
                label, moved, outgoingCount, pending, name_);
            if (next) {
                logging::Debugf(
                    "%s Schduling next task out of pending to taskQ. task=%v inq length=%d of pool %s", label,
                    current, pending, name_);
            }
            lock.lock();
            continue;
        }
        if (killed_) {
            const uint64_t incoming = incomingCount_;
            lock.unlock();
            logging::Infof("%s Received kill request! Out!! on pool %s\n", label, name_);
            logging::Infof("%s Total jobs Incoming: %v on pool %s\n", label, incoming, name_);
            logging::Infof("%s Total jobs Outgoing: %v on pool %s\n", label, outgoingCount, name_);
            return;
        }
        if (closeNow()) {
            // Whatever is still pending after the drain time, the current task included, is lost.
            const size_t dropped = inQ_.Len() + (offered_ ? 1 : 0);
            inQ_.Init();
            offered_.reset();
            pendingLen_ = 0;
            dropped_ = dropped;
            taskQClosed_ = true;
            workerCv_.notify_all();
            const uint64_t incoming = incomingCount_;
            lock.unlock();
            logging::Infof("%s: Input channel got closed, exiting. In tasks: %d, Out tasks: %d on pool %s",
                           label, incoming, outgoingCount, name_);
            if (dropped > 0) {
                logging::Errorf(
                    "DATALOSS: %v tasks pending in the in-memory queue of %s. But, shutting down..", dropped,
                    name_);
            }
            return;
        }
        if (std::chrono::steady_clock::now() >= nextTick) {
            nextTick = std::chrono::steady_clock::now() + options_.managerTick;
            if (incomingCount_ != reportedIn || outgoingCount != reportedOut) {
                reportedIn = incomingCount_;
                reportedOut = outgoingCount;
                const size_t pending = inQ_.Len();
                lock.unlock();
                logging::Debugf(
                    "%s Waiting for work in the InternalQ..., inTaskCnt: %d, outTaskCnt: %d, pending in q %d "
                    "on pool %s",
                    label, reportedIn, outgoingCount, pending, name_);
                lock.lock();
            }
        }
    }
}

void WorkerPool::Work(const std::string& name) {
    const std::string label = name + ":";
    uint64_t processed = 0;
    uint64_t reported = 0;
    logging::Debugf("Running: %s\n", name);
    auto nextTick = std::chrono::steady_clock::now() + options_.workerTick;
    std::unique_lock lock(mu_);
    for (;;) {
        workerCv_.wait_until(lock, nextTick, [&] { return killed_ || taskQClosed_ || offered_.has_value(); });
        if (offered_ && !killed_) {
            TaskPtr task = std::move(*offered_);
            offered_.reset();
            ++offeredTaken_;
            lastTaken_ = task;
            managerCv_.notify_one();
            lock.unlock();
            logging::Debugf("%s Received task:%v *task=%v\n", label, task.get(), *task);
            const auto start = std::chrono::steady_clock::now();
            try {
                task->Execute();
            } catch (const std::exception& e) {
                // A failing task must not take its worker with it.
                logging::Errorf("%s task failed: %s", label, e.what());
            }
            logging::Debugf("%s Elapsed time:%v\n", label, std::chrono::steady_clock::now() - start);
            ++processed;
            lock.lock();
            continue;
        }
        if (killed_) {
            lock.unlock();
            logging::Infof("%s Total jobs processed %v\n", label, processed);
            logging::Infof("%s kill channel! Bailing out...\n", label);
            return;
        }
        if (taskQClosed_) {
            lock.unlock();
            logging::Errorf("%s taskQ closed. Out!\n", label);
            logging::Errorf("%s Total jobs processed %v\n", label, processed);
            return;
        }
        if (std::chrono::steady_clock::now() >= nextTick) {
            nextTick = std::chrono::steady_clock::now() + options_.workerTick;
            if (processed != reported) {
                reported = processed;
                lock.unlock();
                logging::Debugf("%s Total jobs processed: %v\n", label, processed);
                lock.lock();
            }
        }
    }
}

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
    std::lock_guard sequencer(shutdownSequencer_);
    if ((state_.load() & kStateShutdownCompleted) == 0) {
        {
            std::unique_lock lock(mu_);
            state_.fetch_or(kStateShutdownStarted);
            internalClosed_ = true;
            drainDeadline_ = std::chrono::steady_clock::now() + drain;
            managerCv_.notify_all();
        }
        JoinAll();
        state_.fetch_or(kStateShutdownCompleted);
        logging::Debug("Everyone stopped!!");
    }
    std::lock_guard lock(mu_);
    return dropped_;
}

void WorkerPool::Abort() {
    {
        std::lock_guard lock(mu_);
        killed_ = true;
        managerCv_.notify_all();
        workerCv_.notify_all();
    }
    logging::Info("Abort!");
    JoinAll();
    logging::Debug("Everyone stopped!!");
}

size_t WorkerPool::GetPendingTaskCount() {
    std::lock_guard lock(mu_);
    return pendingLen_;
}

}  // namespace pool
