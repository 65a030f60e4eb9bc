// The scheduler's glue to the agent table, against the local MariaDB under a zone other than UTC.

#include "listener/scheduling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/local_store.h"
#include "json/json.h"
#include "listener/registry.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/zoned_test.h"

namespace {

using schedule::NeverTime;
using timeutil::Time;
using timeutil::Zone;

schedule::ScheduleT Daily(std::string startTime, std::string duration = "60") {
    return {"daily", "", std::move(startTime), std::move(duration)};
}

// Starts and stops nothing; the glue tests only need the trigger's view of the table.
class NoRuns : public listener::RunControl {
  public:
    errs::Error StartRun(uint32_t, bool) override { return errs::NewText("no runs here"); }
    errs::Error StopRun(uint32_t, const Time&, bool) override { return errs::NewText("no runs here"); }
};

class SchedulingTest : public testsupport::ZonedTest {
  protected:
    void SetUp() override {
        ZonedTest::SetUp();
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
        UseZone("America/New_York");
        ASSERT_FALSE(local_.Init());
        tag_ = "sch" + std::to_string(getpid()) + "-" + testsupport::RandomHex(6);
        now_ = Time::Date(2030, 1, 1, 10, 0, 0, 0, Zone::Local());
    }
    void TearDown() override {
        scheduler_.Stop();
        if (local_.store.Connections() != nullptr) {
            const std::string like = tag_ + "%";
            const db::Value args[] = {like};
            local_.store.Connections()->Exec(
                "DELETE FROM runhistory WHERE resid IN (SELECT resid FROM scanner_agents WHERE name LIKE ?)",
                args);
            local_.store.Connections()->Exec("DELETE FROM scanner_agents WHERE name LIKE ?", args);
        }
        ZonedTest::TearDown();
    }

    // A physical server with a daily schedule at 01:00 whose stored next times are `next`, 1 h on.
    model::ServerMetadataJSON MustAdd(const std::string& name, schedule::ScheduleT sched, bool server = true,
                                      Time next = Time()) {
        model::ServerMetadataJSON a;
        a.Name = tag_ + "-" + name;
        a.FDN = a.Name + ".example";
        a.Host = a.Name + "-host";
        a.Port = "7443";
        a.IsServer = server;
        a.Schedule = std::move(sched);
        a.NextRunTime = next;
        a.NextStopTime = next.IsZero() ? next : next.Add(std::chrono::hours(1));
        auto [added, err] = local_.store.Agents().AddAgent(a);
        EXPECT_FALSE(err) << err.Text();
        a.ID = added.ID;
        return a;
    }
    model::ServerMetadataJSON Stored(uint32_t resid) {
        auto [agent, err] = local_.store.Agents().GetAgentByResId(resid);
        EXPECT_FALSE(err) << err.Text();
        return agent;
    }
    const schedule::JobSchedule* Entry(uint32_t resid) {
        jobs_ = scheduler_.Jobs();
        for (const auto& j : jobs_) {
            if (j.clTierID == resid) return &j;
        }
        return nullptr;
    }
    Time LocalAt(int y, int mo, int d, int h) const {
        return Time::Date(y, mo, d, h, 0, 0, 0, Zone::Local());
    }

    testsupport::LogCapture log_;
    dbtest::LocalStore local_;
    std::string tag_;
    Time now_;
    timeutil::Clock clock_ = [this] { return now_; };
    NoRuns runs_;
    listener::trigger trigger_{runs_, local_.store.Agents(), clock_};
    schedule::Scheduler scheduler_{clock_};
    listener::AgentSchedules schedules_{local_.store, scheduler_, clock_};
    std::vector<schedule::JobSchedule> jobs_;
};

TEST_F(SchedulingTest, UpdateAgentScanSchedule) {
    struct Case {
        std::string name;
        schedule::ScheduleT stored;
        bool server;
        bool hasEntry;
        schedule::ScheduleT next;
        bool changed;     // the row and the entry take the new schedule
        bool entryAfter;  // whether the agent has an entry afterwards
    };
    const std::vector<Case> cases = {
        {"new schedule, no entry yet", Daily("3600"), true, false, Daily("7200", "30"), true, true},
        {"new schedule, entry updated", Daily("3600"), true, true, Daily("7200", "30"), true, true},
        {"the same schedule", Daily("3600"), true, true, Daily("3600"), false, true},
        {"not a physical server", {"none", "", "", ""}, false, false, Daily("7200"), false, false},
        {"to none", Daily("3600"), true, true, {"none", "", "", ""}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto agent = MustAdd(std::to_string(&c - cases.data()), c.stored, c.server);
        if (c.hasEntry) scheduler_.AddNewSchedule(agent.ID, LocalAt(2030, 1, 1, 1), NeverTime);
        log_.Clear();
        EXPECT_FALSE(schedules_.UpdateAgentScanSchedule(agent.ID, c.next));
        const auto row = Stored(agent.ID);
        const auto* entry = Entry(agent.ID);
        EXPECT_EQ(entry != nullptr, c.entryAfter);
        if (!c.changed) {
            EXPECT_EQ(json::Marshal(row.Schedule), json::Marshal(c.stored));
            EXPECT_NE(log_.Text().find("Will not update schedule for " + std::to_string(agent.ID) + " "),
                      std::string::npos);
            if (entry != nullptr) {
                EXPECT_EQ(entry->nextTriggerTime, LocalAt(2030, 1, 1, 1));
            }
            continue;
        }
        EXPECT_EQ(json::Marshal(row.Schedule), json::Marshal(c.next));
        if (c.next.Type == "none") {
            EXPECT_EQ(row.NextRunTime, NeverTime);
            EXPECT_EQ(row.NextStopTime, NeverTime);
            continue;
        }
        // Daily at 02:00 for 30 minutes, seen at 10:00: tomorrow.
        EXPECT_EQ(row.NextRunTime, LocalAt(2030, 1, 2, 2));
        EXPECT_EQ(row.NextStopTime, LocalAt(2030, 1, 2, 2).Add(std::chrono::minutes(30)));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->nextTriggerTime, row.NextRunTime);
        EXPECT_EQ(entry->nextStopTime, row.NextStopTime);
    }
    EXPECT_TRUE(schedules_.UpdateAgentScanSchedule(4000000000u, Daily("3600")))
        << "an unknown agent is an error";
}

TEST_F(SchedulingTest, AfterAStartTheEntryMovesOnEvenWhenTheTableAlreadyHasTheTime) {
    // The table already holds tomorrow 01:00 (a restart, or an earlier start, wrote it) while the
    // entry still has today's time that just fired.
    const auto agent = MustAdd("a", Daily("3600"), true, LocalAt(2030, 1, 2, 1));
    scheduler_.AddNewSchedule(agent.ID, LocalAt(2030, 1, 1, 1), LocalAt(2030, 1, 1, 2));
    log_.Clear();
    // The caller's copy is stale: a user changed the schedule after the start read the row.
    model::ServerMetadataJSON stale = agent;
    stale.Schedule = Daily("7200");
    ASSERT_FALSE(schedules_.ModifyScheduleForStart(stale));
    EXPECT_NE(log_.Text().find("Next run time has not changed"), std::string::npos) << log_.Text();
    const auto* entry = Entry(agent.ID);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->nextTriggerTime, LocalAt(2030, 1, 2, 1)) << "computed from the stored schedule";

    ASSERT_FALSE(schedules_.ModifyScheduleForStop(agent, LocalAt(2030, 1, 2, 1)));
    EXPECT_EQ(Entry(agent.ID)->nextStopTime, LocalAt(2030, 1, 2, 2));
    EXPECT_EQ(Stored(agent.ID).NextStopTime, LocalAt(2030, 1, 2, 2));
}

// A start that fires at the very second of its schedule, where the arithmetic gives that same
// second again: the entry and the table move to the next day, or the entry would fire again.
TEST_F(SchedulingTest, AStartAtTheVerySecondOfItsScheduleMovesTheEntryToTheNextDay) {
    const auto agent = MustAdd("s", Daily("36000"), true, now_);
    scheduler_.AddNewSchedule(agent.ID, now_, now_.Add(std::chrono::hours(1)));
    ASSERT_FALSE(schedules_.ModifyScheduleForStart(agent));
    const auto* entry = Entry(agent.ID);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->nextTriggerTime, LocalAt(2030, 1, 2, 10));
    EXPECT_EQ(Stored(agent.ID).NextRunTime, LocalAt(2030, 1, 2, 10));
}

TEST_F(SchedulingTest, StartUpLoadsFutureSchedulesAndSkipsOnesThatGiveNoTime) {
    const auto daily = MustAdd("daily", Daily("3600"));
    const auto pastOnce = MustAdd("once", {"once", "2029-Jan-01", "0", ""});
    const auto bad = MustAdd("bad", Daily("soon"));
    const auto none = MustAdd("none", {"none", "", "", ""}, false);
    ASSERT_FALSE(schedules_.SchedulerInit(trigger_));
    ASSERT_NE(Entry(daily.ID), nullptr);
    EXPECT_EQ(Entry(daily.ID)->nextTriggerTime, LocalAt(2030, 1, 2, 1));
    EXPECT_EQ(Entry(daily.ID)->nextStopTime, LocalAt(2030, 1, 2, 2));
    EXPECT_EQ(Entry(pastOnce.ID), nullptr);
    EXPECT_EQ(Entry(bad.ID), nullptr);
    EXPECT_EQ(Entry(none.ID), nullptr);
    EXPECT_NE(log_.Text().find("Error adding schedule for job: " + std::to_string(bad.ID)), std::string::npos)
        << log_.Text();

    // What the scheduler waits for after the last failed attempt is what start-up computes.
    auto [next, err] = trigger_.NextRegularTimes(daily.ID);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(next.trigger, LocalAt(2030, 1, 2, 1));
    EXPECT_EQ(next.stop, LocalAt(2030, 1, 2, 2));
    auto [never, neverErr] = trigger_.NextRegularTimes(pastOnce.ID);
    ASSERT_FALSE(neverErr) << neverErr.Text();
    EXPECT_EQ(never.trigger, NeverTime);
    EXPECT_EQ(never.stop, NeverTime);
}

// A restart while an agent's scan runs: its entry keeps the stop stored for that scan, which the
// next start's computed stop would skip; an idle agent gets the computed one.
// A scan in progress across a restart stops at the time stored for it, whatever its schedule's
// frequency: a once schedule that already fired has no next start, and its entry holds the stop
// alone. An agent not running takes the times of its next run.
TEST_F(SchedulingTest, StartUpKeepsTheStopOfAScanInProgress) {
    // 2030-01-01, the test's today, is a Tuesday (3); each scan started at 09:00 for two hours.
    const struct {
        std::string name;
        schedule::ScheduleT schedule;
        Time nextStart;  // of the schedule after today's
    } cases[] = {
        {"daily", Daily("32400", "120"), LocalAt(2030, 1, 2, 9)},
        {"weekly", {"weekly", "3", "32400", "120"}, LocalAt(2030, 1, 8, 9)},
        {"monthly", {"monthly", "1", "32400", "120"}, LocalAt(2030, 2, 1, 9)},
        {"once", {"once", "2030-Jan-01", "32400", "120"}, NeverTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto busy = MustAdd("busy-" + c.name, c.schedule, true, LocalAt(2030, 1, 1, 9));
        auto idle = MustAdd("idle-" + c.name, c.schedule, true, LocalAt(2030, 1, 1, 9));
        for (const auto& a : {busy, idle}) {
            ASSERT_FALSE(local_.store.Agents().UpdateAgentScheduleById(
                a.ID, c.schedule, LocalAt(2030, 1, 1, 9), LocalAt(2030, 1, 1, 11)));
        }
        const db::Value args[] = {int64_t{busy.ID}};
        ASSERT_FALSE(
            local_.store.Connections()
                ->Exec(
                    "INSERT INTO runhistory(resid, starttime, endtime, lastupdatedtime, status, runsource, "
                    "stopsource) VALUES (?, 1, 1, 1, 'running', 'scheduler', 'none')",
                    args)
                .err);
    }
    ASSERT_FALSE(schedules_.SchedulerInit(trigger_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t busyID = 0;
        uint32_t idleID = 0;
        for (const auto& j : scheduler_.Jobs()) {
            const auto agent = Stored(j.clTierID);
            if (agent.Name == tag_ + "-busy-" + c.name) busyID = j.clTierID;
            if (agent.Name == tag_ + "-idle-" + c.name) idleID = j.clTierID;
        }
        ASSERT_NE(busyID, 0u) << "the scan in progress has an entry";
        EXPECT_EQ(Entry(busyID)->nextTriggerTime, c.nextStart);
        EXPECT_EQ(Entry(busyID)->nextStopTime, LocalAt(2030, 1, 1, 11))
            << "today's scan still stops at 11:00";
        if (c.nextStart == NeverTime) {
            EXPECT_EQ(idleID, 0u) << "nothing left to start or stop";
        } else {
            ASSERT_NE(idleID, 0u);
            EXPECT_EQ(Entry(idleID)->nextStopTime, c.nextStart.Add(std::chrono::hours(2)));
        }
    }
}

// Starts that take a while and move the agent's next time on, as the run control does, while
// request threads register agents and change schedules. Under ThreadSanitizer this shows the
// locking of the list and of each agent's row; in any build the last schedule a user set is the
// one stored, since a start never writes back a schedule it read before the change.
class SlowRuns : public listener::RunControl {
  public:
    listener::AgentSchedules* schedules = nullptr;
    std::atomic<int> starts{0};
    errs::Error StartRun(uint32_t resid, bool) override {
        ++starts;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        model::ServerMetadataJSON agent;
        agent.ID = resid;
        return schedules->ModifyScheduleForStart(agent);
    }
    errs::Error StopRun(uint32_t, const Time&, bool) override { return {}; }
};

TEST_F(SchedulingTest, RegistrationsAndScheduleChangesDuringSlowPasses) {
    SlowRuns runs;
    listener::trigger trigger(runs, local_.store.Agents(), clock_);
    schedule::SchedulerOptions options;
    options.tick = std::chrono::milliseconds(5);
    schedule::Scheduler scheduler(clock_, options);
    listener::AgentSchedules schedules(local_.store, scheduler, clock_);
    runs.schedules = &schedules;
    auto [http, httpErr] = httpclient::Client::New({});
    ASSERT_FALSE(httpErr);
    const listener::PolicyClient policy(std::move(http), "http://127.0.0.1:1");
    listener::Registry registry(
        local_.store.Agents(), policy, scheduler,
        [] {
            return errs::Result<std::optional<listener::RegistrationDefaults>>{
                listener::RegistrationDefaults{Daily("3600"), "yes"}, {}};
        },
        clock_);

    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; ++i) {
        const auto a = MustAdd("busy" + std::to_string(i), Daily("3600"));
        ids.push_back(a.ID);
        scheduler.AddNewSchedule(a.ID, now_, NeverTime);
    }
    scheduler.StartScheduler(trigger);
    std::thread registrations([&] {
        for (int i = 0; i < 20; ++i) {
            model::ServerMetadataJSON a;
            a.Name = tag_ + "-reg" + std::to_string(i % 10);  // each registers twice
            a.FDN = a.Name;
            a.Host = a.Name;
            a.IsServer = true;
            EXPECT_FALSE(registry.RegisterAgent(a));
        }
    });
    std::thread changes([&] {
        for (int i = 0; i < 40; ++i) {
            const uint32_t id = ids[i % ids.size()];
            EXPECT_FALSE(schedules.UpdateAgentScanSchedule(id, Daily(std::to_string(3600 + i), "30")));
            scheduler.AddNewSchedule(id, now_, NeverTime);  // due again at the next pass
        }
    });
    registrations.join();
    changes.join();
    // Every agent was made due after its last change. A pass then starts it, or a start already
    // in flight moves it on; either way none stays due. How many starts that takes depends on how
    // the passes and the changes interleave, so only the end state is checked.
    const auto anyDue = [&] {
        for (const auto& j : scheduler.Jobs())
            if (std::find(ids.begin(), ids.end(), j.clTierID) != ids.end() && !now_.Before(j.nextTriggerTime))
                return true;
        return false;
    };
    for (int i = 0; i < 2000 && anyDue(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    scheduler.Stop();
    EXPECT_FALSE(anyDue()) << "an agent made due was never started";
    EXPECT_GE(runs.starts.load(), static_cast<int>(ids.size()));

    for (size_t k = 0; k < ids.size(); ++k) {
        const int last = 36 + static_cast<int>(k);  // the last change each agent got
        EXPECT_EQ(json::Marshal(Stored(ids[k]).Schedule),
                  json::Marshal(Daily(std::to_string(3600 + last), "30")))
            << "agent " << ids[k];
    }
    std::map<uint32_t, int> entries;
    for (const auto& j : scheduler.Jobs()) ++entries[j.clTierID];
    for (const auto& [id, n] : entries) EXPECT_EQ(n, 1) << "agent " << id;
    EXPECT_EQ(entries.size(), ids.size() + 10);
}

TEST_F(SchedulingTest, AStartNeverWritesBackAScheduleChangedWhileItComputed) {
    // The clock is read between the start's read of the row and its writes: a user's change made
    // right then must survive the start, in the row and in the entry.
    std::atomic<bool> armed{false};
    std::thread change;
    std::atomic<bool> changed{false};
    listener::AgentSchedules* schedules = nullptr;
    uint32_t id = 0;
    timeutil::Clock clock = [&]() -> Time {
        if (armed.exchange(false)) {
            change = std::thread([&] {
                EXPECT_FALSE(schedules->UpdateAgentScanSchedule(id, Daily("7200", "30")));
                changed = true;
            });
            // The change waits for the start when the agent is locked; a bounded wait keeps the
            // start going either way.
            for (int i = 0; i < 100 && !changed; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return now_;
    };
    schedule::Scheduler scheduler(clock);
    listener::AgentSchedules own(local_.store, scheduler, clock);
    schedules = &own;
    const auto agent = MustAdd("busy", Daily("3600"), true, LocalAt(2030, 1, 2, 1));
    id = agent.ID;
    scheduler.AddNewSchedule(id, LocalAt(2030, 1, 1, 1), NeverTime);

    armed = true;
    EXPECT_FALSE(own.ModifyScheduleForStart(agent));
    change.join();
    const auto row = Stored(id);
    EXPECT_EQ(json::Marshal(row.Schedule), json::Marshal(Daily("7200", "30")));
    EXPECT_EQ(row.NextRunTime, LocalAt(2030, 1, 2, 2));
    ASSERT_EQ(scheduler.Jobs().size(), 1u);
    EXPECT_EQ(scheduler.Jobs()[0].nextTriggerTime, row.NextRunTime) << "the entry follows the change";
}

}  // namespace
