#pragma once
// The glue between the agent table and the scheduler: filling the scheduler at start-up, moving an
// agent's next times on after a scheduled start or stop, and applying a changed schedule.

#include <array>
#include <cstdint>
#include <mutex>

#include "db/db.h"
#include "errs/errs.h"
#include "model/records.h"
#include "schedule/schedule.h"
#include "schedule/scheduler.h"
#include "timeutil/timeutil.h"

namespace listener {

// Starting and stopping runs, which the scheduler's callbacks lead to.
class RunControl {
  public:
    virtual ~RunControl() = default;
    virtual errs::Error StartRun(uint32_t resid, bool scheduled) = 0;
    virtual errs::Error StopRun(uint32_t resid, const timeutil::Time& trigger, bool scheduled) = 0;
};

// The times an agent's stored schedule gives when taken up afresh, as at start-up; NeverTime for
// both when it does not fire again.
errs::Result<schedule::NextTimes> NextRegularTimes(db::AgentStore& agents, const timeutil::Clock& clock,
                                                   uint32_t resid);

// The scheduler's callbacks: scheduled starts and stops go to the run control.
class trigger : public schedule::Trigger {
  public:
    trigger(RunControl& runs, db::AgentStore& agents, timeutil::Clock clock)
        : runs_(runs), agents_(agents), clock_(std::move(clock)) {}
    errs::Error StopMethod(schedule::TierIDT id, const timeutil::Time& t) override;
    errs::Error TriggerMethod(schedule::TierIDT id) override;
    errs::Result<schedule::NextTimes> NextRegularTimes(schedule::TierIDT id) override;

  private:
    RunControl& runs_;
    db::AgentStore& agents_;
    timeutil::Clock clock_;
};

class AgentSchedules {
  public:
    AgentSchedules(db::SqlDb& db, schedule::Scheduler& scheduler, timeutil::Clock clock)
        : db_(db), scheduler_(scheduler), clock_(std::move(clock)) {}

    // Loads every stored schedule and starts the scheduler's loop, which starts and stops the runs
    // through `trigger`.
    errs::Error SchedulerInit(schedule::Trigger& trigger);
    errs::Error AddAllExisitingScannerJobs();
    // `keepRunningStop` (at start-up): an agent whose newest run is still running keeps its stored
    // stop time when that is still ahead.
    errs::Error AddScannerSchedule(const model::ServerMetadataJSON& agent, bool keepRunningStop = false);
    // After a scheduled start (or one that found the agent busy): the next start time.
    errs::Error ModifyScheduleForStart(const model::ServerMetadataJSON& agent);
    // After a scheduled stop (or one that found the agent idle), `t` being the trigger time the
    // stop was given: the next stop time.
    errs::Error ModifyScheduleForStop(const model::ServerMetadataJSON& agent, const timeutil::Time& t);
    // A changed schedule for the agent: stored with its next times and handed to the scheduler.
    errs::Error UpdateAgentScanSchedule(uint32_t resid, const schedule::ScheduleT& sched);

  private:
    // An agent's schedule is read, computed and written under its lock, so that a run start
    // cannot write back a schedule a user changed meanwhile. Never held across a call to a peer.
    std::mutex& AgentLock(uint32_t resid) { return agentLocks_[resid % agentLocks_.size()]; }

    db::SqlDb& db_;
    schedule::Scheduler& scheduler_;
    timeutil::Clock clock_;
    std::array<std::mutex, 64> agentLocks_;
};

}  // namespace listener
