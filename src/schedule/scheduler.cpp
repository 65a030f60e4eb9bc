#include "schedule/scheduler.h"

#include <algorithm>

#include "logging/logging.h"
#include "schedule/schedule.h"

namespace schedule {

namespace {

const logging::LogFields kExecute{"POLICY", "EXECUTE", {}};

errs::Error UnknownTier(TierIDT id, std::string_view suffix) {
    return errs::New(errs::ErrUnknownClTier, gofmt::Sprintf("Cloud tier: %d not known%s", id, suffix));
}

}  // namespace

Ticker::Clock::time_point Ticker::NextPass(Clock::time_point now) {
    if (next_ <= now) {
        // Ticks came while the last pass was busy: one is held and answered now, the rest are
        // dropped.
        next_ += ((now - next_) / period_ + 1) * period_;
        return now;
    }
    const auto due = next_;
    next_ += period_;
    return due;
}

Scheduler::Scheduler(timeutil::Clock clock, SchedulerOptions options)
    : clock_(std::move(clock)), options_(options) {}

Scheduler::~Scheduler() { Stop(); }

JobSchedule* Scheduler::FindLocked(TierIDT id) {
    auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [id](const JobSchedule& j) { return j.clTierID == id; });
    return it == jobs_.end() ? nullptr : &*it;
}

JobSchedule* Scheduler::FindSeqLocked(uint64_t seq) {
    auto it = std::find_if(jobs_.begin(), jobs_.end(), [seq](const JobSchedule& j) { return j.seq == seq; });
    return it == jobs_.end() ? nullptr : &*it;
}

errs::Error Scheduler::AddNewSchedule(TierIDT id, const timeutil::Time& trigger, const timeutil::Time& stop) {
    std::lock_guard lock(mu_);
    if (JobSchedule* job = FindLocked(id)) {
        // A second entry would keep its own trigger time and fire beside the first.
        SetTimesLocked(*job, trigger, stop);
        return nullptr;
    }
    JobSchedule job;
    job.nextTriggerTime = trigger;
    job.nextStopTime = stop;
    job.clTierID = id;
    job.seq = nextSeq_++;
    jobs_.push_back(std::move(job));
    return nullptr;
}

void Scheduler::SetTimesLocked(JobSchedule& job, const timeutil::Time& trigger, const timeutil::Time& stop) {
    if (job.nextTriggerTime != trigger) {
        job.nextTriggerTime = trigger;
        job.runAttemptCount = 0;
    }
    if (job.nextStopTime != stop) {
        job.nextStopTime = stop;
        job.stopRunAttemptCount = 0;
    }
}

errs::ErrorCodeT Scheduler::ModifySchedule(TierIDT id, const timeutil::Time& trigger,
                                           const timeutil::Time& stop) {
    std::lock_guard lock(mu_);
    JobSchedule* job = FindLocked(id);
    if (job == nullptr) return errs::ErrUnknownClTier;
    SetTimesLocked(*job, trigger, stop);
    return {};
}

errs::Error Scheduler::ModifyScheduleForTrigger(TierIDT id, const timeutil::Time& trigger) {
    std::lock_guard lock(mu_);
    JobSchedule* job = FindLocked(id);
    if (job == nullptr) return UnknownTier(id, "");
    if (job->nextTriggerTime != trigger) {
        job->nextTriggerTime = trigger;
        job->runAttemptCount = 0;
    }
    return nullptr;
}

errs::Error Scheduler::ModifyScheduleForStopRun(TierIDT id, const timeutil::Time& stop) {
    std::lock_guard lock(mu_);
    JobSchedule* job = FindLocked(id);
    if (job == nullptr) return UnknownTier(id, "");
    if (job->nextStopTime != stop) {
        job->nextStopTime = stop;
        job->stopRunAttemptCount = 0;
    }
    return nullptr;
}

errs::Error Scheduler::DeleteSchedule(TierIDT id) {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(jobs_.begin(), jobs_.end(), [id](const JobSchedule& j) { return j.clTierID == id; });
    if (it == jobs_.end()) return UnknownTier(id, " to scheduler");
    jobs_.erase(it);
    return nullptr;
}

int64_t EarliestStart(const std::vector<JobSchedule>& jobs) {
    int64_t next = 0;
    for (const auto& job : jobs) {
        if (job.nextTriggerTime.IsZero() || job.nextTriggerTime.Equal(NeverTime)) continue;
        const int64_t at = job.nextTriggerTime.Unix();
        next = next == 0 ? at : std::min(next, at);
    }
    return next;
}

std::vector<JobSchedule> Scheduler::Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
}

void Scheduler::AfterLastAttempt(Trigger& trigger, uint64_t seq, TierIDT id, bool start) {
    // Left as it is, the time stays in the past: a start would never be tried again until the
    // schedule changes, and a stale stop time would end every manual run of the agent at the next
    // tick. The entry waits for the schedule's next regular occurrence instead.
    const auto [next, err] = trigger.NextRegularTimes(id);
    std::lock_guard lock(mu_);
    JobSchedule* job = FindSeqLocked(seq);
    if (job == nullptr) return;
    const char* what = start ? "start" : "stop";
    if (err) {
        kExecute.WithStatus(err).Errorf(
            "Scheduled %s of agent %d failed %d times and its next scheduled time is unknown: %v; it is "
            "not scheduled until its schedule changes",
            what, id, options_.maxAttemptCount + 1, err);
        if (start) job->nextTriggerTime = NeverTime;
        job->nextStopTime = NeverTime;
        return;
    }
    kExecute.Errorf("Scheduled %s of agent %d failed %d times; next attempt at its next scheduled time %v",
                    what, id, options_.maxAttemptCount + 1, start ? next.trigger : next.stop);
    if (start) {
        job->nextTriggerTime = next.trigger;
        job->runAttemptCount = 0;
    }
    job->nextStopTime = next.stop;
    job->stopRunAttemptCount = 0;
}

namespace {

// The start and the stop of an entry: each has its time and its count of failed attempts.
struct Half {
    timeutil::Time JobSchedule::*time;
    uint32_t JobSchedule::*count;
};
constexpr Half kStartHalf{&JobSchedule::nextTriggerTime, &JobSchedule::runAttemptCount};
constexpr Half kStopHalf{&JobSchedule::nextStopTime, &JobSchedule::stopRunAttemptCount};

}  // namespace

void Scheduler::Attempt(Trigger& trigger, const JobSchedule& job, const timeutil::Time& now, bool start) {
    const Half half = start ? kStartHalf : kStopHalf;
    const uint32_t max = options_.maxAttemptCount;
    const timeutil::Time due = job.*half.time;
    if (due == NeverTime || now.Before(due) || job.*half.count > max) return;
    const errs::Error err =
        start ? trigger.TriggerMethod(job.clTierID) : trigger.StopMethod(job.clTierID, job.nextTriggerTime);
    if (!err) return;
    bool exhausted = false;
    {
        std::lock_guard lock(mu_);
        if (JobSchedule* cur = FindSeqLocked(job.seq)) {
            // A time the callback moved on is left as it is.
            if (cur->*half.count <= max && cur->*half.time == due) {
                cur->*half.time = due.Add(options_.retryDelay);
                exhausted = cur->*half.count == max;
            }
            ++(cur->*half.count);
        }
    }
    if (exhausted) AfterLastAttempt(trigger, job.seq, job.clTierID, start);
}

void Scheduler::RunPass(Trigger& trigger, const timeutil::Time& now) {
    // Callbacks add, change and remove entries, this one included; entries are visited in list
    // order by their sequence numbers, which only grow, so none is skipped or visited twice.
    uint64_t last = 0;
    for (;;) {
        JobSchedule job;
        {
            std::lock_guard lock(mu_);
            auto it = std::find_if(jobs_.begin(), jobs_.end(),
                                   [last](const JobSchedule& j) { return j.seq > last; });
            if (it == jobs_.end()) return;
            job = *it;
        }
        last = job.seq;
        Attempt(trigger, job, now, true);
        {
            // The start may have moved the trigger time on; the stop is told the fresh one.
            std::lock_guard lock(mu_);
            JobSchedule* cur = FindSeqLocked(job.seq);
            if (cur == nullptr) continue;
            job = *cur;
        }
        Attempt(trigger, job, now, false);
    }
}

void Scheduler::StartScheduler(Trigger& trigger) {
    std::lock_guard lock(loopMu_);
    if (loop_.joinable() || stopping_) return;
    loop_ = std::thread([this, &trigger] { Loop(trigger); });
}

void Scheduler::Stop() {
    {
        std::lock_guard lock(loopMu_);
        stopping_ = true;
    }
    loopCv_.notify_all();
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void Scheduler::Loop(Trigger& trigger) {
    Ticker ticker(options_.tick, Ticker::Clock::now());
    for (;;) {
        const auto due = ticker.NextPass(Ticker::Clock::now());
        {
            std::unique_lock lock(loopMu_);
            if (loopCv_.wait_until(lock, due, [this] { return stopping_; })) return;
        }
        RunPass(trigger, clock_());
    }
}

}  // namespace schedule
