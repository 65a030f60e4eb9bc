/*
 * Checks how the scheduler fires due starts and stops, spaces and ends its retries, and copes with
 * entries changed during a pass, and how the ticker times passes. Most tests call RunPass by hand
 * with offsets from one fixed instant, so hours of schedule run without waiting. A fake trigger
 * records each callback and then runs a lambda set by the test, whose result steers what the pass
 * does with the entry. Outcomes are read back from the recorded calls and from Jobs(). Only the
 * loop test starts the scheduler's own loop.
 */
#include "schedule/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedule/schedule.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using schedule::JobSchedule;
using schedule::NeverTime;
using schedule::TierIDT;
using timeutil::Time;
using timeutil::Zone;

// The origin of the scheduler tests' times. An entry given kT itself is due in a pass run at kT.
const Time kT = Time::Date(2026, 3, 2, 10, 0, 0, 0, Zone::UTC());

// Takes whole seconds: hour literals convert implicitly, a millisecond literal would not compile.
// A negative offset gives a time before kT.
Time At(std::chrono::seconds after) { return kT.Add(after); }

struct Call {
    std::string kind;  // "start" or "stop"
    TierIDT id;
    Time trigger;  // for a stop, the trigger time it was handed
};

// Records every callback; what a callback does is set per test.
class FakeTrigger : public schedule::Trigger {
  public:
    // Success by default, without touching the schedule: the entry then keeps its trigger time.
    std::function<errs::Error(TierIDT)> onStart = [](TierIDT) { return errs::Error{}; };
    std::function<errs::Error(TierIDT, const Time&)> onStop = [](TierIDT, const Time&) {
        return errs::Error{};
    };
    // Start first, then stop, an hour apart, so a test can tell which of the two reached which
    // field.
    std::function<errs::Result<schedule::NextTimes>(TierIDT)> onNext = [](TierIDT) {
        return errs::Result<schedule::NextTimes>{{At(24h), At(25h)}, {}};
    };

    // Recorded before the lambda runs, so refused calls count too. The lock is released by then,
    // which lets the lambda take its time or call back into the scheduler.
    errs::Error TriggerMethod(TierIDT id) override {
        Record({"start", id, {}});
        return onStart(id);
    }
    errs::Error StopMethod(TierIDT id, const Time& trigger) override {
        Record({"stop", id, trigger});
        return onStop(id, trigger);
    }
    errs::Result<schedule::NextTimes> NextRegularTimes(TierIDT id) override { return onNext(id); }

    // Returns a copy, so a later Clear() or callback does not change what a test is examining.
    std::vector<Call> Calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

  private:
    void Record(Call c) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(c));
    }
    // Guards calls_ only. The lambdas above are not covered, so set them before a scheduler loop
    // starts using the fake.
    std::mutex mu_;
    std::vector<Call> calls_;
};

errs::Error Refused() { return errs::NewText("agent refused"); }

// ADD_FAILURE marks the test failed but does not stop it; the caller goes on with a default entry,
// so further mismatches may follow from a missing one.
JobSchedule Entry(const schedule::Scheduler& s, TierIDT id) {
    for (const auto& j : s.Jobs()) {
        if (j.clTierID == id) return j;
    }
    ADD_FAILURE() << "no entry for " << id;
    return {};
}

class SchedulerTest : public ::testing::Test {
  protected:
    FakeTrigger trigger_;
    // The clock stands still at kT; the time of a hand-run pass is the argument given to RunPass.
    schedule::Scheduler scheduler_{[] { return kT; }};
};

// Attempts fall at 0, 300, 600, 900, 1200 and 1500 s. The stop at 3600 s is not reached in that
// span, so all six recorded calls are starts.
TEST_F(SchedulerTest, AFailingStartIsTriedSixTimesThenWaitsForTheNextOccurrence) {
    testsupport::LogCapture logs;
    trigger_.onStart = [](TierIDT) { return Refused(); };
    scheduler_.AddNewSchedule(7, kT, At(1h));
    for (int i = 0; i < 6; ++i) {
        scheduler_.RunPass(trigger_, At(i * 300s));
        const auto e = Entry(scheduler_, 7);
        // After attempt 1 the entry shows At(300s) and count 1, after attempt 5 At(1500s) and
        // count 5. The sixth failure sets no further retry, so it is checked after the loop.
        if (i < 5) {
            EXPECT_EQ(e.nextTriggerTime, At((i + 1) * 300s)) << "attempt " << i + 1;
            EXPECT_EQ(e.runAttemptCount, static_cast<uint32_t>(i + 1));
        }
    }
    EXPECT_EQ(trigger_.Calls().size(), 6u);
    const auto e = Entry(scheduler_, 7);
    EXPECT_EQ(e.nextTriggerTime, At(24h));
    EXPECT_EQ(e.nextStopTime, At(25h)) << "the stop time moves with the start";
    EXPECT_EQ(e.runAttemptCount, 0u);
    EXPECT_EQ(e.stopRunAttemptCount, 0u);
    EXPECT_TRUE(logs.Text().find("Scheduled start of agent 7 failed 6 times") != std::string::npos)
        << logs.Text();

    trigger_.Clear();
    // Two hours is past the original stop time of one hour, so silence here also shows that the
    // old stop was replaced.
    scheduler_.RunPass(trigger_, At(2h));
    EXPECT_TRUE(trigger_.Calls().empty()) << "nothing fires before the next occurrence";
    // The stop now waits until 25h, so the single call can only be the start.
    scheduler_.RunPass(trigger_, At(24h));
    EXPECT_EQ(trigger_.Calls().size(), 1u) << "and it is tried again then";
}

TEST_F(SchedulerTest, AFailingStopIsTriedSixTimesThenWaitsForTheNextScheduledStop) {
    trigger_.onStop = [](TierIDT, const Time&) { return Refused(); };
    scheduler_.AddNewSchedule(7, At(12h), kT);
    for (int i = 0; i < 6; ++i) scheduler_.RunPass(trigger_, At(i * 300s));
    EXPECT_EQ(trigger_.Calls().size(), 6u);
    const auto e = Entry(scheduler_, 7);
    EXPECT_EQ(e.nextStopTime, At(25h));
    // The fake offers 24h as the next start as well, but only the stop time is taken from it here.
    EXPECT_EQ(e.nextTriggerTime, At(12h)) << "a failing stop leaves the start alone";
    trigger_.Clear();
    // One hour is past the last attempt at 1500 s and before the start at 12h, so a call here
    // could only be the stop.
    scheduler_.RunPass(trigger_, At(1h));
    EXPECT_TRUE(trigger_.Calls().empty()) << "a stale stop time must not keep firing";
}

TEST_F(SchedulerTest, WithoutANextOccurrenceTheEntryFallsSilent) {
    testsupport::LogCapture logs;
    trigger_.onStart = [](TierIDT) { return Refused(); };
    trigger_.onNext = [](TierIDT) {
        return errs::Result<schedule::NextTimes>{{}, errs::NewText("no such agent")};
    };
    scheduler_.AddNewSchedule(7, kT, kT);
    trigger_.onStop = [](TierIDT, const Time&) { return Refused(); };
    for (int i = 0; i < 6; ++i) scheduler_.RunPass(trigger_, At(i * 300s));
    const auto e = Entry(scheduler_, 7);
    EXPECT_EQ(e.nextTriggerTime, NeverTime);
    EXPECT_EQ(e.nextStopTime, NeverTime);
    EXPECT_TRUE(logs.Text().find("no such agent") != std::string::npos) << logs.Text();
    trigger_.Clear();
    // NeverTime lies before this pass, so a bare comparison with the current time would find the
    // entry due.
    scheduler_.RunPass(trigger_, At(48h));
    EXPECT_TRUE(trigger_.Calls().empty());
}

TEST_F(SchedulerTest, ATriggerTimeMovedByTheCallbackIsNotPushedBack) {
    // The run control moves the time on and then fails (for example the agent was busy).
    trigger_.onStart = [this](TierIDT id) {
        // Without this move the refusal would put the retry at At(300s); the later time set by the
        // callback has to survive it.
        scheduler_.ModifyScheduleForTrigger(id, At(24h));
        return Refused();
    };
    scheduler_.AddNewSchedule(7, kT, NeverTime);
    scheduler_.RunPass(trigger_, kT);
    EXPECT_EQ(Entry(scheduler_, 7).nextTriggerTime, At(24h));
    trigger_.Clear();
    scheduler_.RunPass(trigger_, At(300s));
    EXPECT_TRUE(trigger_.Calls().empty());
}

// With entries 1, 2, 3, agent 2 is at index 1. Its callback deletes agent 1, leaving 2, 3 with
// agent 3 at index 1. A pass that trusted the old index would write the retry to agent 3 and then
// step past it without calling it.
TEST_F(SchedulerTest, ACallbackDeletingAnEarlierEntryDoesNotMoveTheRetryOntoAnotherAgent) {
    trigger_.onStart = [this](TierIDT id) {
        if (id == 2) {
            scheduler_.DeleteSchedule(1);
            return Refused();
        }
        return errs::Error{};
    };
    scheduler_.AddNewSchedule(1, At(1h), NeverTime);  // not due
    scheduler_.AddNewSchedule(2, kT, NeverTime);
    scheduler_.AddNewSchedule(3, kT, NeverTime);
    scheduler_.RunPass(trigger_, kT);

    const auto calls = trigger_.Calls();
    ASSERT_EQ(calls.size(), 2u) << "every due entry is visited once";
    EXPECT_EQ(calls[0].id, 2u);
    EXPECT_EQ(calls[1].id, 3u);
    const auto jobs = scheduler_.Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(Entry(scheduler_, 2).nextTriggerTime, At(300s)) << "the retry lands on the agent that failed";
    // A successful start leaves the time to the callback, and the default one does not move it.
    EXPECT_EQ(Entry(scheduler_, 3).nextTriggerTime, kT);
    EXPECT_EQ(Entry(scheduler_, 3).runAttemptCount, 0u);
}

// Both times are due in the same pass. The stop must be handed the trigger time as the start left
// it, At(24h), not the kT it held when the pass began.
TEST_F(SchedulerTest, StartComesBeforeStopAndTheStopSeesTheMovedTrigger) {
    trigger_.onStart = [this](TierIDT id) { return scheduler_.ModifyScheduleForTrigger(id, At(24h)); };
    scheduler_.AddNewSchedule(7, kT, kT);
    scheduler_.RunPass(trigger_, kT);
    const auto calls = trigger_.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, "start");
    EXPECT_EQ(calls[1].kind, "stop");
    EXPECT_EQ(calls[1].trigger, At(24h));
}

TEST_F(SchedulerTest, ASecondRegistrationUpdatesTheAgentsOnlyEntry) {
    // Both registered times are due at kT, so a duplicate entry would show up as a second call.
    scheduler_.AddNewSchedule(7, At(-1h), NeverTime);
    scheduler_.AddNewSchedule(7, kT, NeverTime);  // the agent registered again from another host
    ASSERT_EQ(scheduler_.Jobs().size(), 1u);
    trigger_.onStart = [this](TierIDT id) { return scheduler_.ModifyScheduleForTrigger(id, At(24h)); };
    scheduler_.RunPass(trigger_, kT);
    scheduler_.RunPass(trigger_, At(5s));
    EXPECT_EQ(trigger_.Calls().size(), 1u);
}

TEST_F(SchedulerTest, ListOperations) {
    EXPECT_EQ(scheduler_.ModifySchedule(9, kT, kT), errs::ErrUnknownClTier);
    EXPECT_EQ(scheduler_.ModifyScheduleForTrigger(9, kT).Text(), "ErrUnknownClTier: Cloud tier: 9 not known");
    EXPECT_EQ(scheduler_.ModifyScheduleForStopRun(9, kT).Text(), "ErrUnknownClTier: Cloud tier: 9 not known");
    EXPECT_EQ(scheduler_.DeleteSchedule(9).Text(), "ErrUnknownClTier: Cloud tier: 9 not known to scheduler");

    trigger_.onStart = [](TierIDT) { return Refused(); };
    scheduler_.AddNewSchedule(9, kT, NeverTime);
    // The refusal moves the time to At(300s) and the count to 1, so At(300s) is the unchanged time
    // in the next step.
    scheduler_.RunPass(trigger_, kT);
    ASSERT_EQ(Entry(scheduler_, 9).runAttemptCount, 1u);
    // Storing the time it already has keeps the count; another time starts it afresh.
    EXPECT_EQ(scheduler_.ModifySchedule(9, At(300s), NeverTime), errs::ErrorCodeT{});
    EXPECT_EQ(Entry(scheduler_, 9).runAttemptCount, 1u);
    scheduler_.ModifySchedule(9, At(1h), NeverTime);
    EXPECT_EQ(Entry(scheduler_, 9).runAttemptCount, 0u);

    scheduler_.AddNewSchedule(10, kT, NeverTime);
    scheduler_.AddNewSchedule(11, kT, NeverTime);
    // An error converts to true, so false means the deletion succeeded.
    EXPECT_FALSE(scheduler_.DeleteSchedule(10));
    const auto jobs = scheduler_.Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].clTierID, 9u);
    EXPECT_EQ(jobs[1].clTierID, 11u);
}

TEST(TickerTest, PassesNeverOverlapAndALatePassIsFollowedByExactlyOneMore) {
    using C = schedule::Ticker::Clock;
    const C::time_point t0{};
    schedule::Ticker ticker(5s, t0);
    struct Step {
        std::chrono::milliseconds passEnds;  // when the previous pass ended
        std::chrono::milliseconds due;       // when the next one runs
    };
    // The rows share one ticker and depend on their order. Ticks fall on multiples of 5000 ms. The
    // pass begun at 10000 ends at 22000, past the ticks at 15000 and 20000; these merge into one
    // pass at 22000, and the next waits for 25000.
    const std::vector<Step> steps = {
        {0ms, 5000ms},       // first tick
        {5100ms, 10000ms},   // a short pass waits for the next tick
        {22000ms, 22000ms},  // a pass over two periods: one held tick, at once
        {22010ms, 25000ms},  // and then back on the beat, not a second catch-up
        {30000ms, 30000ms},  // a pass ending exactly on the next tick takes it
        {31000ms, 35000ms},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(ticker.NextPass(t0 + s.passEnds) - t0, C::duration(s.due))
            << "pass ended at " << s.passEnds.count();
    }
}

TEST(SchedulerLoopTest, ListChangesFromOtherThreadsDuringSlowPasses) {
    // The loop calls back without holding the list, while request threads register agents and
    // change schedules; run under ThreadSanitizer this shows the locking.
    FakeTrigger trigger;
    // Counts start callbacks, not rounds of the loop; atomic because the test thread polls it
    // meanwhile.
    std::atomic<int> passes{0};
    schedule::SchedulerOptions options;
    options.tick = 5ms;
    schedule::Scheduler scheduler([] { return kT; }, options);
    trigger.onStart = [&](TierIDT id) {
        ++passes;
        std::this_thread::sleep_for(2ms);
        // Even agents go back to kT and stay due under the fixed clock, which keeps the count
        // rising. Odd ones move to At(300s), which that clock never reaches.
        return id % 2 ? Refused() : scheduler.ModifyScheduleForTrigger(id, kT);
    };
    for (TierIDT id = 1; id <= 4; ++id) scheduler.AddNewSchedule(id, kT, NeverTime);
    scheduler.StartScheduler(trigger);
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&scheduler, w] {
            for (int i = 0; i < 300; ++i) {
                // The writers use ids 10 to 29 and 1010 to 1029, so they never touch each other's
                // entries or agents 1 to 4.
                const TierIDT id = 10 + static_cast<TierIDT>(w * 1000 + i % 20);
                scheduler.AddNewSchedule(id, kT, kT);
                scheduler.ModifySchedule(id, At(1h), kT);
                // The deletion can land while a pass is inside this agent's callback, whose own
                // change then finds no entry.
                if (i % 3 == 0) scheduler.DeleteSchedule(id);
            }
        });
    }
    for (auto& t : writers) t.join();
    // Bounded to 1000 waits of 5 ms, so a stalled loop fails the check below instead of hanging
    // the test.
    for (int i = 0; i < 1000 && passes.load() < 20; ++i) std::this_thread::sleep_for(5ms);
    scheduler.Stop();
    EXPECT_GE(passes.load(), 20);
    for (const auto& j : scheduler.Jobs()) {
        // How the writers' entries end depends on timing; only agents 1 to 4 have a predictable
        // result.
        if (j.clTierID <= 4) {
            EXPECT_EQ(j.nextTriggerTime, j.clTierID % 2 ? At(300s) : kT) << "entry " << j.clTierID;
        }
    }
}

}  // namespace

// The gauge of the next start reads this: an entry that waits for nothing must not show as a start
// long overdue, or an alert on a start in the past would page for it.
TEST(EarliestStartTest, EntriesWithoutATimeOrLeftAtNeverWaitForNothing) {
    // Both after NeverTime, which lies in 2006.
    const Time at100 = Time::Unix(1700000100, 0, Zone::UTC());
    // The fraction of 0.9 s tells truncation from rounding: the expected result is 1700000050, not
    // 1700000051.
    const Time at50 = Time::Unix(1700000050, 900000000, Zone::UTC());
    const auto entry = [](const Time& trigger) {
        JobSchedule job;
        job.nextTriggerTime = trigger;
        return job;
    };
    // Zero means that no start is waiting. NeverTime is earlier than at100, so a plain minimum
    // would wrongly pick it in the fourth case.
    const struct {
        const char* name;
        std::vector<JobSchedule> jobs;
        int64_t want;
    } cases[] = {
        {"no entry", {}, 0},
        {"an entry without a time", {entry(Time{})}, 0},
        {"an entry left at never", {entry(NeverTime)}, 0},
        {"never beside a time", {entry(NeverTime), entry(at100)}, 1700000100},
        {"the earliest of two, in whole seconds", {entry(at100), entry(at50), entry(Time{})}, 1700000050},
    };
    for (const auto& c : cases) EXPECT_EQ(schedule::EarliestStart(c.jobs), c.want) << c.name;
}
