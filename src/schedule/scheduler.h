#pragma once
// The scheduler: one entry per scheduled agent with its next start and stop times, and a loop that
// every tick calls the run control for each entry whose time has come. It knows agents only by
// their resource id; what a start or a stop does, and when an agent's schedule next fires, are
// the Trigger's business.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "errs/errs.h"
#include "timeutil/timeutil.h"

namespace schedule {

using TierIDT = uint32_t;

struct JobSchedule {
    timeutil::Time nextTriggerTime;
    timeutil::Time nextStopTime;
    TierIDT clTierID = 0;
    uint32_t runAttemptCount = 0;
    uint32_t stopRunAttemptCount = 0;
    // Never reused: a pass finds its place and a retry finds its entry by it, however the list
    // changed during a callback.
    uint64_t seq = 0;
};

// The earliest start among the entries, in seconds since the epoch; 0 when none has one (an entry
// without a time, or left at NeverTime until its schedule changes, waits for nothing).
int64_t EarliestStart(const std::vector<JobSchedule>& jobs);

// The times an agent's schedule gives when started afresh, as at start-up.
struct NextTimes {
    timeutil::Time trigger;
    timeutil::Time stop;
};

class Trigger {
  public:
    virtual ~Trigger() = default;
    // Stops the agent's run; `trigger` is the entry's current next start time.
    virtual errs::Error StopMethod(TierIDT id, const timeutil::Time& trigger) = 0;
    // Starts a run on the agent.
    virtual errs::Error TriggerMethod(TierIDT id) = 0;
    // The agent schedule's next regular occurrence after the last retry of a start or a stop has
    // failed, so that the entry waits for it instead of sitting in the past.
    virtual errs::Result<NextTimes> NextRegularTimes(TierIDT id) = 0;
};

struct SchedulerOptions {
    std::chrono::milliseconds tick{5000};
    std::chrono::seconds retryDelay{300};
    // An entry is attempted while its counter is at most this: six attempts per time.
    uint32_t maxAttemptCount = 5;
};

// When the loop runs its passes: a tick every period from the start, at most one tick held while a
// pass is busy and the others dropped, so passes never overlap and a late one is followed by
// exactly one more straight away.
class Ticker {
  public:
    using Clock = std::chrono::steady_clock;
    Ticker(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}
    // When the next pass is due, given that the previous one (if any) ended at `now`; the tick
    // answered counts as taken.
    Clock::time_point NextPass(Clock::time_point now);

  private:
    Clock::duration period_;
    Clock::time_point next_;  // the first tick not yet taken
};

class Scheduler {
  public:
    explicit Scheduler(timeutil::Clock clock, SchedulerOptions options = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Appends an entry with fresh counters; an agent that already has an entry gets its times
    // updated instead, so one agent never has two entries firing independently.
    errs::Error AddNewSchedule(TierIDT id, const timeutil::Time& trigger, const timeutil::Time& stop);
    // A time that differs from the stored one is stored with its counter reset. Answers
    // ErrUnknownClTier when the agent has no entry.
    errs::ErrorCodeT ModifySchedule(TierIDT id, const timeutil::Time& trigger, const timeutil::Time& stop);
    errs::Error ModifyScheduleForTrigger(TierIDT id, const timeutil::Time& trigger);
    errs::Error ModifyScheduleForStopRun(TierIDT id, const timeutil::Time& stop);
    errs::Error DeleteSchedule(TierIDT id);

    // One pass over the entries at `now`, as the loop runs it on each tick; the starts and stops due
    // go to `trigger`.
    void RunPass(Trigger& trigger, const timeutil::Time& now);

    // Runs the loop on a thread of its own until Stop, with `trigger` (which must outlive the loop)
    // doing the starts and stops. The trigger comes only now: what it starts the runs through is
    // built on the scheduler's entries.
    void StartScheduler(Trigger& trigger);
    // Ends the loop after the pass in progress, if any.
    void Stop();

    std::vector<JobSchedule> Jobs() const;

  private:
    JobSchedule* FindLocked(TierIDT id);
    JobSchedule* FindSeqLocked(uint64_t seq);
    static void SetTimesLocked(JobSchedule& job, const timeutil::Time& trigger, const timeutil::Time& stop);
    // The start (or the stop) of one entry at `now`, if due, with its retry.
    void Attempt(Trigger& trigger, const JobSchedule& job, const timeutil::Time& now, bool start);
    void AfterLastAttempt(Trigger& trigger, uint64_t seq, TierIDT id, bool start);
    void Loop(Trigger& trigger);

    timeutil::Clock clock_;
    SchedulerOptions options_;

    mutable std::mutex mu_;
    std::vector<JobSchedule> jobs_;
    uint64_t nextSeq_ = 1;

    std::mutex loopMu_;
    std::condition_variable loopCv_;
    bool stopping_ = false;
    std::thread loop_;
};

}  // namespace schedule
