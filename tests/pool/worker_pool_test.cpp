/*
 * Exercises pool::WorkerPool with tasks that block on a shared Gate, so a test can hold the
 * workers at a known point, look at the queue and then let them go. A task passes from AddTask
 * into the pending queue, from there to the manager as its one current task, and then to a worker;
 * Stop drains or drops what is still waiting. Tests wait on the gate's counters for progress, and
 * the fixture collects log lines for checks on what the pool reports. The last test covers
 * pool::Queue alone.
 */
#include "pool/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cal/cal.h"
#include "logging/logging.h"

namespace {

using namespace std::chrono_literals;

// Counts how many tasks run at once and holds each until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    int started = 0;
    int finished = 0;
    bool open = false;

    // pred runs with mu held and must not lock it again. A false result means the timeout passed
    // first, so callers assert on it instead of hanging.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, pred);
    }
    // Nothing closes the gate again: once it is open, later tasks pass straight through. All
    // waiters are woken because blocked tasks and the test wait on the same cv.
    void Open() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

class GatedTask : public pool::Task {
  public:
    GatedTask(Gate& gate, int id) : gate_(gate), id_(id) {}
    void Execute() override {
        std::unique_lock lock(gate_.mu);
        ++gate_.running;
        ++gate_.started;
        executed = true;
        gate_.cv.notify_all();
        // The wait gives up mu while blocked, which lets other tasks enter and be counted; the
        // lock is held again before the counters change.
        gate_.cv.wait(lock, [&] { return gate_.open; });
        --gate_.running;
        ++gate_.finished;
        gate_.cv.notify_all();
    }
    void Format(gofmt::State& s) const override {
        s.Out() += '{';
        s.Out() += std::to_string(id_);
        s.Out() += '}';
    }
    // Atomic because tests read it without taking the gate's mutex.
    std::atomic<bool> executed{false};

  private:
    Gate& gate_;
    int id_;
};

class ThrowingTask : public pool::Task {
  public:
    explicit ThrowingTask(std::function<void()> raise) : raise_(std::move(raise)) {}
    void Execute() override { raise_(); }

  private:
    std::function<void()> raise_;
};

class WorkerPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::ResetForTesting();
        // Worker threads log too, hence the lock. The callback holds this, so TearDown resets
        // logging before log_ goes away.
        logging::SetOutput([this](std::string_view line) {
            std::lock_guard lock(logMu_);
            log_.emplace_back(line);
        });
    }
    void TearDown() override {
        gate_.Open();
        logging::ResetForTesting();
    }
    bool Logged(const std::string& text) {
        std::lock_guard lock(logMu_);
        for (const auto& l : log_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void ClearLog() {
        std::lock_guard lock(logMu_);
        log_.clear();
    }
    std::shared_ptr<GatedTask> Add(pool::WorkerPool& p, int id) {
        auto t = std::make_shared<GatedTask>(gate_, id);
        EXPECT_FALSE(p.AddTask(t));
        return t;
    }

    Gate gate_;
    std::mutex logMu_;
    std::vector<std::string> log_;
};

TEST_F(WorkerPoolTest, SixthTaskWaitsAsCurrentAndSeventhInPending) {
    pool::WorkerPool p(5);
    p.Do("test");
    std::vector<std::shared_ptr<GatedTask>> tasks;
    for (int i = 1; i <= 6; ++i) tasks.push_back(Add(p, i));
    ASSERT_TRUE(gate_.WaitFor([&] { return gate_.running == 5; }));
    // The sixth is the manager's current task, not pending.
    std::this_thread::sleep_for(50ms);
    // After the sleep, a sixth task that was wrongly started would show up here.
    EXPECT_EQ(gate_.started, 5);
    EXPECT_FALSE(tasks[5]->executed);
    EXPECT_EQ(p.GetPendingTaskCount(), 0u);
    tasks.push_back(Add(p, 7));
    EXPECT_EQ(p.GetPendingTaskCount(), 1u);

    gate_.Open();
    ASSERT_TRUE(gate_.WaitFor([&] { return gate_.finished == 7; }));
    EXPECT_EQ(p.GetPendingTaskCount(), 0u);
    EXPECT_EQ(p.Stop(), 0u);
    EXPECT_FALSE(Logged("DATALOSS"));
}

TEST_F(WorkerPoolTest, AddTaskReturnsAtOnceWhenAllWorkersAreBusy) {
    pool::WorkerPool p(2);
    p.Do("test");
    Add(p, 1);
    Add(p, 2);
    ASSERT_TRUE(gate_.WaitFor([&] { return gate_.running == 2; }));
    Add(p, 3);  // current
    for (int i = 4; i <= 20; ++i) {
        Add(p, i);
        // Two tasks run and the third is current, so adding task i leaves i - 3 pending: 1 for
        // task 4, 17 for task 20. The closed gate keeps that count from falling.
        EXPECT_EQ(p.GetPendingTaskCount(), static_cast<size_t>(i - 3));
    }
    gate_.Open();
    p.Stop(10s);
    EXPECT_EQ(gate_.finished, 20);
}

TEST_F(WorkerPoolTest, StopWithoutDrainTimeDropsPendingAndCountsThem) {
    pool::WorkerPool p(2);
    p.Do("test");
    Add(p, 1);
    Add(p, 2);
    ASSERT_TRUE(gate_.WaitFor([&] { return gate_.running == 2; }));
    std::vector<std::shared_ptr<GatedTask>> waiting;
    for (int i = 3; i <= 6; ++i) waiting.push_back(Add(p, i));  // one current, three pending
    // Stop blocks until the running tasks end, and they wait for the gate, so it needs its own
    // thread. Its result of 4 counts the current task along with the three pending ones.
    std::thread stopper([&] { EXPECT_EQ(p.Stop(0ms), 4u); });
    // The running tasks are not interrupted; Stop waits for them.
    std::this_thread::sleep_for(50ms);
    gate_.Open();
    stopper.join();
    EXPECT_EQ(gate_.finished, 2);
    for (const auto& t : waiting) EXPECT_FALSE(t->executed);
    EXPECT_TRUE(Logged("DATALOSS: 4 tasks pending in the in-memory queue of test. But, shutting down.."));
    // The state is a set of bits: created stays set next to the two shutdown bits.
    EXPECT_EQ(p.State(), pool::WorkerPool::kStateCreated | pool::WorkerPool::kStateShutdownStarted |
                             pool::WorkerPool::kStateShutdownCompleted);
}

TEST_F(WorkerPoolTest, StopDrainsPendingWithinTheDrainTime) {
    pool::WorkerPool p(2);
    p.Do("test");
    for (int i = 1; i <= 8; ++i) Add(p, i);
    ASSERT_TRUE(gate_.WaitFor([&] { return gate_.running == 2; }));
    std::thread stopper([&] { EXPECT_EQ(p.Stop(30s), 0u); });
    // New work is refused as soon as the stop has begun.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The refusal is certain only once this bit is set. The gate is still closed, so the stop
    // cannot finish in the meantime; the deadline keeps a stop that never begins from hanging the
    // loop.
    while ((p.State() & pool::WorkerPool::kStateShutdownStarted) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    auto late = std::make_shared<GatedTask>(gate_, 99);
    const errs::Error err = p.AddTask(late);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "WorkerPool shutting down/already shut down. No new tasks can be served.");
    gate_.Open();
    stopper.join();
    EXPECT_EQ(gate_.finished, 8);
    EXPECT_FALSE(late->executed);
    EXPECT_FALSE(Logged("DATALOSS"));
}

TEST_F(WorkerPoolTest, ConcurrentAddTaskDuringStopNeverLosesAnAcceptedTask) {
    gate_.Open();
    pool::WorkerPool p(3);
    p.Do("test");
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> adders;
    std::atomic<bool> go{false};
    for (int a = 0; a < 6; ++a) {
        // a is copied because the loop goes on changing it while the threads run. With i below
        // 200, a * 1000 + i gives each task its own id.
        adders.emplace_back([&, a] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                auto t = std::make_shared<GatedTask>(gate_, a * 1000 + i);
                if (p.AddTask(t)) {
                    ++refused;
                } else {
                    ++accepted;
                }
            }
        });
    }
    go = true;
    // Lets the adders get going so that Stop can land in the middle of them. Where the split
    // between accepted and refused falls is left open; the sum must be 6 * 200, and the finished
    // count must equal the accepted one.
    std::this_thread::sleep_for(5ms);
    const size_t dropped = p.Stop(30s);
    for (auto& t : adders) t.join();
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(accepted + refused, 1200);
    std::lock_guard lock(gate_.mu);
    EXPECT_EQ(gate_.finished, accepted.load());
}

TEST_F(WorkerPoolTest, SecondStopAndAbort) {
    pool::WorkerPool p(1);
    p.Do("test");
    gate_.Open();
    Add(p, 1);
    p.Stop(1s);
    p.Stop(1s);
    const errs::Error err = p.AddTask(std::make_shared<GatedTask>(gate_, 2));
    ASSERT_TRUE(err);

    pool::WorkerPool q(1);
    q.Do("other");
    // Abort also closes the pool to new tasks, here without a preceding Stop.
    q.Abort();
    EXPECT_TRUE(q.AddTask(std::make_shared<GatedTask>(gate_, 3)));
    EXPECT_TRUE(Logged("kill channel! Bailing out..."));
}

TEST_F(WorkerPoolTest, AThrowingTaskDoesNotEndItsWorker) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        const char* wantLog;
    };
    const Case cases[] = {
        {"standard exception", [] { throw std::runtime_error("disk gone"); },
         "test#1: task failed: disk gone"},
        {"anything else", [] { throw 42; }, "test#1: task failed: unknown exception"},
    };
    gate_.Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // gate_ outlives the loop, so finished carries over: the first case goes from 0 to 2, the
        // second from 2 to 4.
        const int finishedBefore = gate_.finished;
        // One worker: the later tasks can only run if the one that saw the throw goes on.
        pool::WorkerPool p(1);
        p.Do("test");
        ASSERT_FALSE(p.AddTask(std::make_shared<ThrowingTask>(c.raise)));
        Add(p, 1);
        Add(p, 2);
        ASSERT_TRUE(gate_.WaitFor([&] { return gate_.finished == finishedBefore + 2; }));
        EXPECT_EQ(p.GetPendingTaskCount(), 0u);
        EXPECT_EQ(p.Stop(10s), 0u);
        EXPECT_TRUE(Logged(c.wantLog));
        // The throwing task counts as processed, which makes 3 with the two gated ones.
        EXPECT_TRUE(Logged("test#1: Total jobs processed 3"));
        EXPECT_TRUE(Logged(
            "PendingQManager:: Input channel got closed, exiting. In tasks: 3, Out tasks: 3 on pool test"));
        EXPECT_FALSE(Logged("DATALOSS"));
    }
}

TEST_F(WorkerPoolTest, CALStartsAndStopsThePool) {
    auto c = cal::NewCAL(config::PoolSettings{3, std::chrono::seconds(0)}, nullptr, nullptr);
    EXPECT_EQ(c->CollectorBrokers->NumWorkers(), 3);
    EXPECT_EQ(c->AggProd, nullptr);
    c->Stop();
    // By the time Stop on the CAL returns, its pool must have reached the completed state.
    EXPECT_NE(c->CollectorBrokers->State() & pool::WorkerPool::kStateShutdownCompleted, 0);
}

TEST(Queue, FifoWalkAndLength) {
    pool::Queue<int> q;
    EXPECT_FALSE(q.DequeueTUnsafe());
    for (int i = 1; i <= 3; ++i) q.EnqueueTUnsafe(i);
    EXPECT_EQ(q.Len(), 3u);
    std::vector<int> walked;
    // A null position starts at the head, and each result carries the position to pass in next.
    // Walking removes nothing, as the dequeue of 1 afterwards shows.
    pool::Queue<int>::Position pos = nullptr;
    while (auto item = q.NextItem(pos)) {
        walked.push_back(item->first);
        pos = item->second;
    }
    EXPECT_EQ(walked, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.DequeueTUnsafe(), 1);
    q.EnqueueTUnsafe(4);
    EXPECT_EQ(q.DequeueTUnsafe(), 2);
    EXPECT_EQ(q.DequeueTUnsafe(), 3);
    EXPECT_EQ(q.DequeueTUnsafe(), 4);
    EXPECT_EQ(q.Len(), 0u);
    q.EnqueueTUnsafe(5);
    q.Init();
    EXPECT_EQ(q.Len(), 0u);
    EXPECT_FALSE(q.NextItem(nullptr));
}

}  // namespace
