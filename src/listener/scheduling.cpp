/*
 * Works out when each agent's next scheduled run starts and stops, and carries those times into
 * the agent table and the scheduler. SchedulerInit first fills the scheduler from the stored
 * schedules and only then starts its loop, whose callbacks reach the run control through the
 * trigger class. ModifyScheduleForStart and ModifyScheduleForStop each move one time on, while
 * UpdateAgentScanSchedule replaces the schedule and both times. Those three hold the agent's lock,
 * read the row afresh, and write the table before the scheduler, so a failed table write leaves
 * the scheduler's entry as it was.
 */
#include "listener/scheduling.h"

#include <string>

#include "logging/logging.h"

namespace listener {

namespace {

const logging::LogFields kInit{"POLICY", "INIT", {}};
const logging::LogFields kRead{"POLICY", "READ", {}};
const logging::LogFields kExecute{"POLICY", "EXECUTE", {}};

std::string Label(uint32_t resid) { return std::to_string(resid); }

// All four fields must be empty. A schedule with just a start time, for example, still counts as
// set, and UpdateAgentScanSchedule will replace it.
bool IsEmpty(const schedule::ScheduleT& s) {
    return s.Type.value.empty() && s.StartDate.empty() && s.StartTime.empty() && s.Duration.empty();
}

// True only when all four fields match. UpdateAgentScanSchedule then touches neither the table nor
// the scheduler, so sending an unchanged schedule again does not move the stored times.
bool SameSchedule(const schedule::ScheduleT& a, const schedule::ScheduleT& b) {
    return a.Type == b.Type && a.StartDate == b.StartDate && a.StartTime == b.StartTime &&
           a.Duration == b.Duration;
}

}  // namespace

errs::Result<schedule::NextTimes> NextRegularTimes(db::AgentStore& agents, const timeutil::Clock& clock,
                                                   uint32_t resid) {
    auto [agent, err] = agents.GetAgentByResId(resid);
    if (err) return {{}, err};
    auto [trigger, trigErr] = schedule::CalcNextFutureTriggerTime(Label(resid), agent.Schedule, false, clock);
    if (trigErr) return {{}, trigErr};
    // A start that is not ahead of the clock means no further run. Returning here also avoids
    // computing a stop for a start that will not happen.
    if (!trigger.After(clock())) return {{schedule::NeverTime, schedule::NeverTime}, {}};
    auto [stop, stopErr] =
        schedule::CalcNextStopRunTimeForSchedule(Label(resid), trigger, agent.Schedule.Duration);
    if (stopErr) return {{}, stopErr};
    return {{trigger, stop}, {}};
}

// The `true` tells the run control that the scheduler asked for this, and `t` goes along as the
// trigger time of the stop.
errs::Error trigger::StopMethod(schedule::TierIDT id, const timeutil::Time& t) {
    return runs_.StopRun(id, t, true);
}

errs::Error trigger::TriggerMethod(schedule::TierIDT id) { return runs_.StartRun(id, true); }

// The qualifier is needed: inside the class the member of the same name hides the free function,
// and an unqualified call with three arguments would not compile.
errs::Result<schedule::NextTimes> trigger::NextRegularTimes(schedule::TierIDT id) {
    return listener::NextRegularTimes(agents_, clock_, id);
}

errs::Error AgentSchedules::SchedulerInit(schedule::Trigger& trigger) {
    if (auto err = AddAllExisitingScannerJobs()) {
        auto wrapped = errs::Errorf("Error during scheduler initialization: %v", err);
        kInit.WithStatus(wrapped).Errorf("%v", wrapped);
        return wrapped;
    }
    // Reached only after the agents were read from the table. If that read fails, the loop is not
    // started and the caller gets the wrapped error.
    scheduler_.StartScheduler(trigger);
    return nullptr;
}

errs::Error AgentSchedules::AddAllExisitingScannerJobs() {
    auto [agents, err] = db_.Agents().GetAllResAndSchedule();
    if (err) {
        kRead.WithStatus(err).Error("Error fetching jobs from DB");
        return err;
    }
    kRead.Debugf("Number of jobs: %d\n", agents.size());
    for (const auto& agent : agents) {
        if (auto addErr = AddScannerSchedule(agent, true)) {
            // One stored schedule that yields no times must not keep the service from starting;
            // the agent stays unscheduled until its schedule is set again.
            kExecute.WithStatus(addErr).Errorf("Error adding schedule for job: %d, err: %s", agent.ID,
                                               addErr);
        }
    }
    // Null even when single agents could not be added. Only a failed read of the agent table
    // reaches SchedulerInit as an error.
    return nullptr;
}

// Computes both times from the agent's schedule, may then replace the stop by the stored one, and
// adds an entry only if something still lies ahead. The row is not written, so the table keeps the
// times it had.
errs::Error AgentSchedules::AddScannerSchedule(const model::ServerMetadataJSON& agent, bool keepRunningStop) {
    auto [trigger, trigErr] =
        schedule::CalcNextFutureTriggerTime(Label(agent.ID), agent.Schedule, false, clock_);
    if (trigErr) return trigErr;
    auto [stop, stopErr] =
        schedule::CalcNextStopRunTimeForSchedule(Label(agent.ID), trigger, agent.Schedule.Duration);
    if (stopErr) return stopErr;
    // The stop computed from the next start belongs to the next run: a scan still running across a
    // restart keeps the stop stored for it, or it would run past its window. A once schedule that
    // already fired has no next run at all, and its entry then holds that stop alone.
    bool keptStop = false;
    // The scan status is queried only when the stored stop could matter: it is set, still ahead,
    // and earlier than the computed one. For example, at 10:00 with a stored stop of 12:00, a next
    // start at 22:00 and a duration of four hours, the computed stop is 02:00 the next day. If a
    // scan is running, the entry becomes start 22:00, stop 12:00; otherwise it is 22:00 and 02:00.
    if (keepRunningStop && agent.NextStopTime != schedule::NeverTime && agent.NextStopTime.After(clock_()) &&
        (stop == schedule::NeverTime || agent.NextStopTime.Before(stop))) {
        auto [running, runErr] = db_.Scans().GetScanStatusOnAgent(agent.ID, "running");
        // A failed status query counts as no running scan, so the computed stop stays and the
        // agent is still scheduled.
        if (!runErr && running != 0) {
            stop = agent.NextStopTime;
            keptStop = true;
        }
    }
    // A start ahead or a kept stop is enough for an entry. With neither, nothing is added and null
    // is returned, so the start-up loop does not log a schedule that has run out as a failure.
    if (trigger.After(clock_()) || keptStop) {
        kExecute.Debugf("Adding a new schedule %d with trigger time %s and stop time %s", agent.ID, trigger,
                        stop);
        return scheduler_.AddNewSchedule(agent.ID, trigger, stop);
    }
    kExecute.Debugf("Cannot add new schedule %d with trigger time %s and stop time %s", agent.ID, trigger,
                    stop);
    return nullptr;
}

// Only the ID of `given` is used; everything else comes from the row read under the lock.
errs::Error AgentSchedules::ModifyScheduleForStart(const model::ServerMetadataJSON& given) {
    std::lock_guard lock(AgentLock(given.ID));
    // Read again under the lock: the caller's copy may predate a schedule change.
    auto [agent, readErr] = db_.Agents().GetAgentByResId(given.ID);
    if (readErr) return readErr;
    auto [next, err] = schedule::CalcNextFutureTriggerTime(Label(agent.ID), agent.Schedule, true, clock_);
    if (err) {
        kInit.WithStatus(err).Errorf("Error while getting next run time for schedule: %v: %v", agent.Schedule,
                                     err);
        return err;
    }
    // The table write is skipped when the row already holds this time. Otherwise the update takes
    // the schedule and both times together, so the schedule and stop time just read are passed
    // back unchanged. The lock keeps UpdateAgentScanSchedule from changing them between the read
    // and this write.
    if (next == agent.NextRunTime) {
        kInit.Debugf("Next run time has not changed (%v), no update required.", next);
    } else if (auto upErr =
                   db_.Agents().UpdateAgentScheduleById(agent.ID, agent.Schedule, next, agent.NextStopTime)) {
        kInit.WithStatus(upErr).Errorf("error updating next run time for agent %v: %v", agent, upErr);
        return upErr;
    }
    // The entry gets the time even when the table already holds it: an entry left at the time
    // that just fired would fire again at the next tick.
    if (auto modErr = scheduler_.ModifyScheduleForTrigger(agent.ID, next)) {
        kExecute.WithStatus(modErr).Errorf("Error updating schedule for agent: %d", agent.ID);
        return modErr;
    }
    return nullptr;
}

// The counterpart of ModifyScheduleForStart: here the start time is the one passed back unchanged
// to the table.
errs::Error AgentSchedules::ModifyScheduleForStop(const model::ServerMetadataJSON& given,
                                                  const timeutil::Time& t) {
    std::lock_guard lock(AgentLock(given.ID));
    auto [agent, readErr] = db_.Agents().GetAgentByResId(given.ID);
    if (readErr) return readErr;
    // Counted from `t`, the time the stop was given, and not from the clock, so a callback that is
    // handled late does not shift the result.
    auto [next, err] = schedule::CalcNextStopRunTimeForSchedule(Label(agent.ID), t, agent.Schedule.Duration);
    if (err) {
        kInit.WithStatus(err).Errorf("Error while getting next run time for schedule: %v: %v", agent.Schedule,
                                     err);
        return err;
    }
    if (next == agent.NextStopTime) {
        kInit.Debugf("Next stop time has not changed (%v), no update required.", next);
    } else if (auto upErr =
                   db_.Agents().UpdateAgentScheduleById(agent.ID, agent.Schedule, agent.NextRunTime, next)) {
        kInit.WithStatus(upErr).Errorf("error updating next run time for agent %v: %v", agent, upErr);
        return upErr;
    }
    // Done even when the table needed no update, for the same reason as in ModifyScheduleForStart:
    // the entry must move off the stop that just fired.
    if (auto modErr = scheduler_.ModifyScheduleForStopRun(agent.ID, next)) {
        kExecute.WithStatus(modErr).Errorf("Error updating schedule for agent: %d", agent.ID);
        return modErr;
    }
    return nullptr;
}

errs::Error AgentSchedules::UpdateAgentScanSchedule(uint32_t resid, const schedule::ScheduleT& sched) {
    std::lock_guard lock(AgentLock(resid));
    auto [agent, err] = db_.Agents().GetAgentByResId(resid);
    kInit.Debugf("Updating schedule of %d with %v with existing schedule %v with error %v", resid, sched,
                 agent.Schedule, err);
    // A failed read returns its error. The other three cases return null, so the caller sees
    // success although nothing changed: the agent has no stored schedule, the schedule is the
    // same, or the agent is not a server.
    if (err || IsEmpty(agent.Schedule) || SameSchedule(agent.Schedule, sched) || !agent.IsServer) {
        kInit.Debugf("Will not update schedule for %d ", resid);
        return err;
    }
    // Both times are computed before anything is written, so a schedule that gives no times leaves
    // the row and the entry untouched.
    auto [trigger, trigErr] = schedule::CalcNextFutureTriggerTime(Label(resid), sched, false, clock_);
    if (trigErr) {
        kInit.WithStatus(trigErr).Errorf(
            "Error while computing next run time from schedule %+v in for agent %d: %v", sched, resid,
            trigErr);
        return trigErr;
    }
    auto [stop, stopErr] = schedule::CalcNextStopRunTimeForSchedule(Label(resid), trigger, sched.Duration);
    if (stopErr) {
        kInit.WithStatus(stopErr).Errorf(
            "Error while computing next stop time from schedule %+v in for agent %d: %v", sched, resid,
            stopErr);
        return stopErr;
    }
    if (auto upErr = db_.Agents().UpdateAgentScheduleById(resid, sched, trigger, stop)) {
        kInit.WithStatus(upErr).Errorf("error updating next run time for agent with id %d: %v", resid, upErr);
        return upErr;
    }
    // A schedule of type kFrequencyNone is still stored in the row above; only its scheduler entry
    // goes. For other types, ErrUnknownClTier from ModifySchedule leads to a new entry, as is
    // needed for an agent that AddScannerSchedule left out because nothing lay ahead.
    if (sched.Type == schedule::kFrequencyNone) {
        scheduler_.DeleteSchedule(resid);
    } else if (scheduler_.ModifySchedule(resid, trigger, stop) == errs::ErrUnknownClTier) {
        scheduler_.AddNewSchedule(resid, trigger, stop);
    }
    return nullptr;
}

}  // namespace listener
