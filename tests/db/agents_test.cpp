// The agent table against the local MariaDB, under a local zone other than UTC, and the SQL Server
// forms of its statements.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <vector>

#include "db/db.h"
#include "db/local_store.h"
#include "json/json.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/zoned_test.h"

namespace {

using timeutil::Time;
using timeutil::Zone;

// Checks the agent store at two levels: statement text, bound values and refusals without a usable
// server, then real rows in MariaDB. The server tests share a fixture that selects the zone, opens
// the store and makes a tag for the run; TearDown deletes rows by that tag. Rows go in through the
// store or raw SQL and are compared both as the store decodes them and as the server prints them,
// so a mistake made alike in writing and reading still shows. Local times must be built after the
// zone is selected, because the expected UTC texts depend on it.
constexpr char kZone[] = "America/New_York";

// The fields are filled by position: type, start date (left empty), start time, duration. Start
// time and duration are text, so "3600" appears quoted in the stored JSON.
schedule::ScheduleT Daily(std::string startTime) { return {"daily", "", std::move(startTime), "60"}; }

// A schedule whose JSON text is `chars` characters long, made of `fill` (one character) repeated.
schedule::ScheduleT ScheduleOfLength(size_t chars, const std::string& fill) {
    // The length counts the whole JSON text, not just the date. With an empty date the text is 60
    // characters, so asking for 256 appends 196 fills. A request at or below the base length
    // appends nothing and returns the longer text.
    schedule::ScheduleT s{"once", "", "0", ""};
    const size_t base = json::Marshal(s).size();
    // Each pass adds one character however many bytes `fill` has, which lets tests tell limits in
    // bytes, code points and UTF-16 units apart. It holds only for a fill that JSON writes
    // unescaped.
    for (size_t i = base; i < chars; ++i) s.StartDate += fill;
    return s;
}

// Gives null when the error is not a coded one, so a test should assert on the pointer before it
// reads the code or message.
const errs::ErrorT* Coded(const errs::Error& err) { return err.As<errs::ErrorT>(); }

class AgentText : public testsupport::ZonedTest {};

TEST_F(AgentText, SqlServerReturnsTheResidFromTheInsertAndWritesTimesInItsOwnForm) {
    UseZone(kZone);
    const db::SqlDb my(db::DatastoreType::MySQL, nullptr);
    const db::SqlDb ms(db::DatastoreType::MSSQL, nullptr);
    EXPECT_EQ(
        my.Agents().AgentInsertStatement(),
        "INSERT INTO  scanner_agents (name, host, port, isserver, iscluster, fdn, isincremental, schedule, "
        "nextrun, nextstoprun) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    EXPECT_EQ(
        ms.Agents().AgentInsertStatement(),
        "INSERT INTO  scanner_agents (name, host, port, isserver, iscluster, fdn, isincremental, schedule, "
        "nextrun, nextstoprun) OUTPUT INSERTED.resid VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    struct Case {
        std::string name;
        Time t;
        std::string mysql;  // empty: NULL
        std::string mssql;
    };
    const Case cases[] = {
        {"local winter time, fraction dropped", Time::Date(2024, 3, 10, 1, 59, 59, 900000000, Zone::Local()),
         "2024-03-10 06:59:59", "2024-03-10T06:59:59"},
        {"local summer time", Time::Date(2024, 7, 1, 23, 0, 0, 0, Zone::Local()), "2024-07-02 03:00:00",
         "2024-07-02T03:00:00"},
        {"never", schedule::NeverTime, "2006-01-02 15:04:05", "2006-01-02T15:04:05"},
        {"zero instant", Time(), "", ""},
    };
    for (const auto& c : cases) {
        for (const auto& [store, want] : {std::pair{&my, c.mysql}, std::pair{&ms, c.mssql}}) {
            const db::Value v = store->SqlDialect().DateTime(c.t);
            if (want.empty()) {
                EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(v)) << c.name;
            } else {
                ASSERT_TRUE(std::holds_alternative<std::string>(v)) << c.name;
                EXPECT_EQ(std::get<std::string>(v), want) << c.name;
            }
        }
    }
}

TEST(AgentSchedules, TooLongForTheColumnAreRefusedBeforeAnyStatement) {
    testsupport::LogCapture log;
    // A pool that cannot connect: a schedule that passes the check fails at the (unreached) server.
    db::ConnectionInputs in;
    in.creds = {"127.0.0.1:1", "nobody", "nothing"};
    struct Case {
        std::string name;
        db::DatastoreType type;
        schedule::ScheduleT sched;
        bool refused;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";  // one code point, two UTF-16 units
    const Case cases[] = {
        {"256 ASCII", db::DatastoreType::MySQL, ScheduleOfLength(256, "x"), false},
        {"257 ASCII", db::DatastoreType::MySQL, ScheduleOfLength(257, "x"), true},
        {"256 characters in more bytes", db::DatastoreType::MySQL, ScheduleOfLength(256, "\xC3\xA9"), false},
        {"SQL Server counts UTF-16 units", db::DatastoreType::MSSQL, ScheduleOfLength(200, emoji), true},
        {"MySQL counts code points", db::DatastoreType::MySQL, ScheduleOfLength(200, emoji), false},
        {"SQL Server 256 ASCII", db::DatastoreType::MSSQL, ScheduleOfLength(256, "x"), false},
    };
    for (const auto& c : cases) {
        db::SqlDb store(c.type, std::make_unique<db::Pool>(db::ConnectionText(in, "", ""), db::PoolLimits{}));
        const errs::Error err = store.Agents().UpdateAgentScheduleById(1, c.sched, Time(), Time());
        ASSERT_TRUE(err) << c.name;
        ASSERT_NE(Coded(err), nullptr) << c.name;
        EXPECT_EQ(Coded(err)->Code(), errs::ErrDBAccessFailed);
        const bool refused = Coded(err)->Message().rfind("Schedule of ", 0) == 0;
        EXPECT_EQ(refused, c.refused) << c.name << ": " << err.Text();
        if (!refused) {
            EXPECT_EQ(Coded(err)->Message(), "Insert into agentschedule table failed") << c.name;
        }
    }
}

// Against the local MariaDB. Every row a test writes carries the run's tag in its name or FDN and
// is deleted afterwards.
class AgentsTest : public testsupport::ZonedTest {
  protected:
    void SetUp() override {
        ZonedTest::SetUp();
        if (local_.settings.uri.empty()) GTEST_SKIP() << "DB_URI is not set: start the local stack";
        UseZone(kZone);
        ASSERT_FALSE(local_.Init());
        tag_ = "agt" + std::to_string(getpid()) + "-" + testsupport::RandomHex(6);
    }
    void TearDown() override {
        if (local_.store.Connections() != nullptr) {
            const std::string like = tag_ + "%";
            Exec("DELETE FROM scanner_agents WHERE name LIKE ? OR fdn LIKE ? OR host LIKE ?",
                 {like, like, like});
        }
        ZonedTest::TearDown();
    }
    db::SqlDb& Store() { return local_.store; }
    std::string Tagged(const std::string& s) const { return tag_ + "-" + s; }
    void Exec(const std::string& sql, std::vector<db::Value> args) {
        const errs::Error err = Store().Connections()->Exec(sql, args).err;
        ASSERT_FALSE(err) << sql << ": " << err.Text();
    }
    // The first row of a query, its columns joined with "|" (NULL as "NULL").
    std::string Row(const std::string& sql, std::vector<db::Value> args) {
        auto [rows, err] = Store().Connections()->Query(sql, args);
        if (err) return "error: " + err.Text();
        if (!rows->Next()) return rows->Err() ? "error: " + rows->Err().Text() : "no rows";
        std::string out;
        for (int i = 0; i < rows->ColumnCount(); ++i) {
            if (i > 0) out += "|";
            out += rows->Text(i).value.value_or("NULL");
        }
        return out;
    }
    model::ServerMetadataJSON Agent(const std::string& name, const std::string& fdn, const std::string& host,
                                    bool server = true) {
        model::ServerMetadataJSON a;
        a.Name = Tagged(name);
        a.FDN = fdn.empty() ? "" : Tagged(fdn);
        a.Host = Tagged(host);
        a.Port = "7443";
        a.IsServer = server;
        a.IsIncremental = true;
        a.Schedule = server ? Daily("3600") : schedule::ScheduleT{"none", "", "", ""};
        a.NextRunTime = server ? Time::Date(2030, 1, 2, 1, 0, 0, 0, Zone::Local()) : schedule::NeverTime;
        a.NextStopTime = server ? Time::Date(2030, 1, 2, 2, 0, 0, 0, Zone::Local()) : schedule::NeverTime;
        return a;
    }
    uint32_t MustAdd(const model::ServerMetadataJSON& a) {
        auto [added, err] = Store().Agents().AddAgent(a);
        EXPECT_FALSE(err) << a.Name << ": " << err.Text();
        EXPECT_GT(added.ID, 0u) << a.Name;
        return added.ID;
    }

    // Declared before local_, so the capture is constructed first and destroyed last and spans the
    // store's whole life.
    testsupport::LogCapture log_;
    dbtest::LocalStore local_;
    std::string tag_;
};

// The casts make the server render the times itself, so the check does not depend on how the store
// decodes dates. The column order must match the literal row text in the AddAgent test.
constexpr char kRowColumns[] =
    "SELECT name, host, port, isserver, iscluster, fdn, isincremental, schedule, CAST(nextrun AS CHAR), "
    "CAST(nextstoprun AS CHAR) FROM scanner_agents WHERE resid=?";

// Registrations at once, each on a connection of the pool: every one gets the resid of the row it
// inserted, never another session's (the id is read on the inserting connection, not looked up
// again afterwards).
TEST_F(AgentsTest, ConcurrentRegistrationsEachGetTheirOwnRow) {
    constexpr int kThreads = 8, kEach = 5;
    std::vector<std::future<std::vector<std::pair<std::string, uint32_t>>>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [this, t] {
            std::vector<std::pair<std::string, uint32_t>> got;
            for (int i = 0; i < kEach; ++i) {
                const std::string n = "c" + std::to_string(t) + "-" + std::to_string(i);
                auto [added, err] = Store().Agents().AddAgent(Agent(n, n + ".fdn", n + "-host"));
                got.emplace_back(Tagged(n + ".fdn"), err ? 0 : added.ID);
            }
            return got;
        }));
    }
    std::set<uint32_t> ids;
    for (auto& w : workers) {
        for (const auto& [fdn, id] : w.get()) {
            ASSERT_NE(id, 0u) << fdn;
            EXPECT_TRUE(ids.insert(id).second) << fdn << " got the resid of another";
            EXPECT_EQ(Row("SELECT fdn FROM scanner_agents WHERE resid = ?", {int64_t{id}}), fdn);
        }
    }
}

TEST_F(AgentsTest, AddAgentFindsAnAgentByItsFdnOrWithoutOneByItsName) {
    enum class Want { kNew, kAlreadyRegistered, kHostMoved, kInsertFails };
    struct Step {
        std::string name;
        model::ServerMetadataJSON agent;
        Want want;
        std::string sameAs;  // the step whose resid this one answers with
    };
    model::ServerMetadataJSON again = Agent("a", "fa", "h1");
    again.Port = "1";
    again.Schedule = Daily("7200");
    again.IsServer = false;
    const Step steps[] = {
        {"new agent", Agent("a", "fa", "h1"), Want::kNew, ""},
        {"same FDN and host, other fields ignored", again, Want::kAlreadyRegistered, "new agent"},
        {"same FDN on another host", Agent("a", "fa", "h2"), Want::kHostMoved, "new agent"},
        {"new FDN with a name already taken", Agent("a", "fb", "h3"), Want::kInsertFails, ""},
        {"empty FDN", Agent("e1", "", "h4", false), Want::kNew, ""},
        {"empty FDN, other name", Agent("e2", "", "h4", false), Want::kNew, ""},
        {"empty FDN, same name and host", Agent("e1", "", "h4", false), Want::kAlreadyRegistered,
         "empty FDN"},
    };
    std::map<std::string, uint32_t> ids;
    std::map<std::string, std::string> before;
    for (const auto& s : steps) {
        auto [added, err] = Store().Agents().AddAgent(s.agent);
        const uint32_t same = s.sameAs.empty() ? 0 : ids.at(s.sameAs);
        switch (s.want) {
            case Want::kNew:
                EXPECT_FALSE(err) << s.name << ": " << err.Text();
                EXPECT_GT(added.ID, 0u) << s.name;
                for (const auto& [other, id] : ids) EXPECT_NE(added.ID, id) << s.name << " vs " << other;
                ids[s.name] = added.ID;
                before[s.name] = Row(kRowColumns, {int64_t{added.ID}});
                break;
            case Want::kAlreadyRegistered:
                EXPECT_EQ(err, model::ErrAgentAlreadyRegistered) << s.name << ": " << err.Text();
                EXPECT_EQ(added.ID, same) << s.name;
                EXPECT_EQ(Row(kRowColumns, {int64_t{same}}), before.at(s.sameAs)) << s.name;
                break;
            case Want::kHostMoved: {
                EXPECT_FALSE(err) << s.name << ": " << err.Text();
                EXPECT_EQ(added.ID, same) << s.name;
                std::string want = before.at(s.sameAs);
                want.replace(want.find(Tagged("h1")), Tagged("h1").size(), Tagged("h2"));
                EXPECT_EQ(Row(kRowColumns, {int64_t{same}}), want) << s.name;
                break;
            }
            case Want::kInsertFails:
                ASSERT_TRUE(err) << s.name;
                ASSERT_NE(Coded(err), nullptr) << err.Text();
                EXPECT_EQ(Coded(err)->Code(), errs::ErrDBAccessFailed);
                EXPECT_EQ(Coded(err)->Message(), "Insert into agentschedule table failed");
                EXPECT_EQ(Coded(err)->OrigErrs().size(), 1u);
                EXPECT_EQ(added.ID, 0u) << s.name;
                EXPECT_EQ(Row("SELECT COUNT(*) FROM scanner_agents WHERE fdn=?", {s.agent.FDN}), "0");
                break;
        }
    }
    EXPECT_EQ(before.at("new agent"),
              Tagged("a") + "|" + Tagged("h1") + "|7443|1|0|" + Tagged("fa") +
                  "|1|{\"type\":\"daily\",\"startdate\":\"\",\"starttime\":\"3600\",\"duration\":\"60\"}|"
                  "2030-01-02 06:00:00|2030-01-02 07:00:00");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM scanner_agents WHERE name LIKE ?", {tag_ + "%"}), "3");
    const std::string log = log_.Text();
    EXPECT_NE(log.find("Agent Already Registered " + Tagged("fa")), std::string::npos) << log;
    EXPECT_NE(log.find("level=\"error\" msg=\"Insert into agentschedule table failed\""), std::string::npos)
        << log;
}

TEST_F(AgentsTest, NextTimesAreStoredInUtcSecondsAndReadBack) {
    struct Case {
        std::string name;
        Time run;
        Time stop;
        std::string stored;  // the two columns as the server shows them
        Time wantRun;
        Time wantStop;
    };
    const Time winter = Time::Date(2031, 1, 15, 22, 30, 5, 750000000, Zone::Local());
    const Time summer = Time::Date(2031, 7, 15, 22, 30, 5, 0, Zone::Local());
    const Case cases[] = {
        {"local times, fraction dropped", winter, summer, "2031-01-16 03:30:05|2031-07-16 02:30:05",
         Time::Unix(winter.Unix(), 0), summer},
        {"never", schedule::NeverTime, schedule::NeverTime, "2006-01-02 15:04:05|2006-01-02 15:04:05",
         schedule::NeverTime, schedule::NeverTime},
        {"zero instant", Time(), schedule::NeverTime, "NULL|2006-01-02 15:04:05", Time(),
         schedule::NeverTime},
    };
    int n = 0;
    for (const auto& c : cases) {
        model::ServerMetadataJSON a = Agent("t" + std::to_string(n), "ft" + std::to_string(n), "ht");
        ++n;
        a.NextRunTime = c.run;
        a.NextStopTime = c.stop;
        const uint32_t id = MustAdd(a);
        const std::string timesSql =
            "SELECT CAST(nextrun AS CHAR), CAST(nextstoprun AS CHAR) FROM scanner_agents WHERE resid=?";
        EXPECT_EQ(Row(timesSql, {int64_t{id}}), c.stored) << c.name;
        auto [got, err] = Store().Agents().GetAgentByResId(id);
        ASSERT_FALSE(err) << c.name << ": " << err.Text();
        EXPECT_EQ(got.NextRunTime, c.wantRun) << c.name << ": " << got.NextRunTime.String();
        EXPECT_EQ(got.NextStopTime, c.wantStop) << c.name << ": " << got.NextStopTime.String();

        // The update writes the same forms; the full list reads them the same way.
        ASSERT_FALSE(Store().Agents().UpdateAgentScheduleById(id, Daily("60"), c.stop, c.run)) << c.name;
        const std::string swapped =
            c.stored.substr(c.stored.find('|') + 1) + "|" + c.stored.substr(0, c.stored.find('|'));
        EXPECT_EQ(Row(timesSql, {int64_t{id}}), swapped) << c.name;
        auto [all, allErr] = Store().Agents().GetAllResAndSchedule();
        ASSERT_FALSE(allErr) << allErr.Text();
        const auto it = std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.ID == id; });
        ASSERT_NE(it, all.end()) << c.name;
        EXPECT_EQ(it->NextRunTime, c.wantStop) << c.name;
        EXPECT_EQ(it->NextStopTime, c.wantRun) << c.name;
        EXPECT_EQ(it->Schedule.StartTime, "60") << c.name;
    }
    auto [never, err] = Store().Agents().GetAgentByResId(MustAdd(Agent("never", "fnever", "hn", false)));
    ASSERT_FALSE(err);
    EXPECT_EQ(never.NextRunTime.Nanosecond(), schedule::NeverTime.Nanosecond()) << "exactly NeverTime";
}

TEST_F(AgentsTest, GetAgentByResIdFillsItsColumnsAndReportsABadSchedule) {
    model::ServerMetadataJSON a = Agent("full", "ffull", "hfull");
    a.IsCluster = true;
    const uint32_t id = MustAdd(a);
    auto [got, err] = Store().Agents().GetAgentByResId(id);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(got.ID, id);
    EXPECT_EQ(got.Name, a.Name);
    EXPECT_EQ(got.Host, a.Host);
    EXPECT_EQ(got.Port, "7443");
    EXPECT_TRUE(got.IsServer);
    EXPECT_EQ(json::Marshal(got.Schedule), json::Marshal(a.Schedule));
    EXPECT_EQ(got.NextRunTime, a.NextRunTime);
    EXPECT_EQ(got.FDN, "") << "not read";
    EXPECT_FALSE(got.IsCluster) << "not read";
    EXPECT_FALSE(got.IsIncremental) << "not read";

    Exec("UPDATE scanner_agents SET schedule='{\"type\":\"hourly\"}' WHERE resid=?", {int64_t{id}});
    auto [bad, badErr] = Store().Agents().GetAgentByResId(id);
    ASSERT_TRUE(badErr);
    EXPECT_EQ(Coded(badErr)->Message(), "Error unmarshalling schedule for agent :" + a.Name);

    Exec("DELETE FROM scanner_agents WHERE resid=?", {int64_t{id}});
    auto [gone, goneErr] = Store().Agents().GetAgentByResId(id);
    ASSERT_TRUE(goneErr);
    EXPECT_EQ(Coded(goneErr)->Code(), errs::ErrDBAccessFailed);
    EXPECT_EQ(Coded(goneErr)->Message(),
              "Getting from agentschedule table failed for agent with resID : " + std::to_string(id));
    ASSERT_EQ(Coded(goneErr)->OrigErrs().size(), 1u);
    EXPECT_EQ(Coded(goneErr)->OrigErrs()[0], db::ErrNoRows());
}

TEST_F(AgentsTest, GetAllResAndScheduleSkipsRowsWhoseScheduleDoesNotDecode) {
    const uint32_t good = MustAdd(Agent("good", "fgood", "hgood"));
    const std::string insert =
        "INSERT INTO scanner_agents (name, host, port, isserver, iscluster, fdn, schedule) VALUES (?, ?, "
        "'1', 1, 0, ?, ?)";
    const std::pair<std::string, std::string> raw[] = {
        {"bad-json", "{\"type\":\"daily\""},
        {"bad-type", "{\"type\":\"hourly\",\"startdate\":\"\",\"starttime\":\"0\",\"duration\":\"\"}"},
        {"null-times", "{\"type\":\"none\",\"startdate\":\"\",\"starttime\":\"\",\"duration\":\"\"}"},
    };
    for (const auto& [name, sched] : raw) Exec(insert, {Tagged(name), Tagged("hraw"), Tagged(name), sched});
    log_.Clear();
    auto [all, err] = Store().Agents().GetAllResAndSchedule();
    ASSERT_FALSE(err) << err.Text();
    std::map<std::string, model::ServerMetadataJSON> ours;
    for (const auto& a : all) {
        if (a.Name.rfind(tag_, 0) == 0) ours[a.Name] = a;
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours.at(Tagged("good")).ID, good);
    EXPECT_EQ(ours.at(Tagged("good")).Host, Tagged("hgood"));
    EXPECT_EQ(ours.at(Tagged("good")).Schedule.StartTime, "3600");
    EXPECT_TRUE(ours.at(Tagged("null-times")).NextRunTime.IsZero());
    EXPECT_TRUE(ours.at(Tagged("null-times")).NextStopTime.IsZero());
    const std::string log = log_.Text();
    for (const std::string bad : {"bad-json", "bad-type"}) {
        EXPECT_NE(
            log.find("level=\"error\" msg=\"Error unmarshalling schedule for agent :" + Tagged(bad) + "\""),
            std::string::npos)
            << log;
    }
    EXPECT_NE(log.find("Getting agents was successful."), std::string::npos);
}

TEST_F(AgentsTest, LookupsByNameAndHost) {
    const uint32_t server = MustAdd(Agent("srv", "fsrv", "hsrv"));
    const uint32_t plain = MustAdd(Agent("plain", "fplain", "hplain", false));
    const std::string unknown = Tagged("unknown");
    log_.Clear();
    struct Case {
        std::string name;
        errs::Result<uint32_t> got;
        uint32_t want;
        std::string message;  // empty: no error
    };
    const Case cases[] = {
        {"id by name", Store().Agents().GetAgentIdByName(Tagged("srv")), server, ""},
        {"id by host", Store().Agents().GetResIdByHost(Tagged("hplain")), plain, ""},
        {"id by physical host", Store().Agents().GetResIdByPhysicalHost(Tagged("hsrv")), server, ""},
        {"host unknown", Store().Agents().GetResIdByHost(unknown), 0,
         "Getting resid failed for agent with host name : " + unknown},
        {"host of no physical server", Store().Agents().GetResIdByPhysicalHost(Tagged("hplain")), 0,
         "Getting resid failed for agent with physical host name : " + Tagged("hplain")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.value, c.want) << c.name;
        if (c.message.empty()) {
            EXPECT_FALSE(c.got.err) << c.name << ": " << c.got.err.Text();
            continue;
        }
        ASSERT_NE(Coded(c.got.err), nullptr) << c.name;
        EXPECT_EQ(Coded(c.got.err)->Code(), errs::ErrDBAccessFailed) << c.name;
        EXPECT_EQ(Coded(c.got.err)->Message(), c.message);
        ASSERT_EQ(Coded(c.got.err)->OrigErrs().size(), 1u);
        EXPECT_EQ(Coded(c.got.err)->OrigErrs()[0], db::ErrNoRows()) << c.name;
        EXPECT_NE(log_.Text().find(c.message), std::string::npos) << c.name;
    }

    log_.Clear();
    auto [none, noneErr] = Store().Agents().GetAgentIdByName(unknown);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(noneErr, db::ErrNoRows()) << noneErr.Text();
    auto [host, hostErr] = Store().Agents().GetHostFromName(Tagged("plain"));
    EXPECT_FALSE(hostErr);
    EXPECT_EQ(host, Tagged("hplain"));
    auto [noHost, noHostErr] = Store().Agents().GetHostFromName(unknown);
    EXPECT_FALSE(noHostErr);
    EXPECT_EQ(noHost, "");
    EXPECT_EQ(log_.Text().find("level=\"error\""), std::string::npos) << log_.Text();
}

TEST_F(AgentsTest, MissingFdnsAreFoundRepairedAndNamelessRowsDeleted) {
    const uint32_t id = MustAdd(Agent("nofdn", "", "hnofdn", false));
    auto contains = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    auto [empty, err] = Store().Agents().GetAgentFdnIsEmpty();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(contains(empty, Tagged("nofdn")));

    ASSERT_FALSE(Store().Agents().UpdateAgentFDN(Tagged("repaired"), Tagged("nofdn")));
    EXPECT_EQ(Row("SELECT fdn FROM scanner_agents WHERE resid=?", {int64_t{id}}), Tagged("repaired"));
    auto [after, afterErr] = Store().Agents().GetAgentFdnIsEmpty();
    ASSERT_FALSE(afterErr);
    EXPECT_FALSE(contains(after, Tagged("nofdn")));
    EXPECT_FALSE(Store().Agents().UpdateAgentFDN("x", Tagged("unknown"))) << "no row to update is no error";

    Exec("INSERT INTO scanner_agents (name, host, port, fdn, schedule) VALUES ('', ?, '1', ?, '{}')",
         {Tagged("hnameless"), Tagged("fnameless")});
    ASSERT_FALSE(Store().Agents().DeleteAllHostsIfEmptry());
    EXPECT_EQ(Row("SELECT COUNT(*) FROM scanner_agents WHERE name=''", {}), "0");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM scanner_agents WHERE resid=?", {int64_t{id}}), "1");
}

TEST_F(AgentsTest, SchedulesTooLongForTheColumnAreRefusedAndNothingIsWritten) {
    model::ServerMetadataJSON a = Agent("long", "flong", "hlong");
    a.Schedule = ScheduleOfLength(257, "x");
    auto [added, err] = Store().Agents().AddAgent(a);
    ASSERT_TRUE(err);
    EXPECT_EQ(Coded(err)->Message(),
              "Schedule of 257 characters is longer than the agentschedule table holds (256)");
    EXPECT_EQ(Row("SELECT COUNT(*) FROM scanner_agents WHERE name=?", {a.Name}), "0");

    // At the limit, counted in characters: more than 256 bytes fit.
    a.Schedule = ScheduleOfLength(256, "\xC3\xA9");
    const uint32_t id = MustAdd(a);
    auto [got, gotErr] = Store().Agents().GetAgentByResId(id);
    ASSERT_FALSE(gotErr) << gotErr.Text();
    EXPECT_EQ(got.Schedule.StartDate, a.Schedule.StartDate);

    const errs::Error refused =
        Store().Agents().UpdateAgentScheduleById(id, ScheduleOfLength(257, "x"), Time(), Time());
    ASSERT_TRUE(refused);
    EXPECT_EQ(Coded(refused)->Message().rfind("Schedule of 257 characters", 0), 0u) << refused.Text();
    EXPECT_EQ(Store().Agents().GetAgentByResId(id).value.Schedule.StartDate, a.Schedule.StartDate)
        << "row unchanged";
    EXPECT_FALSE(Store().Agents().UpdateAgentScheduleById(4294967295u, Daily("0"), Time(), Time()))
        << "no row to update is no error";
}

// The hosts of configured agents go as bound NOT IN lists within each dialect's parameter limit; an
// agent is unconfigured only when it is outside every list.
TEST(UnconfiguredAgents, StatementsStayWithinTheDialectsParameterLimit) {
    const db::SqlDb my(db::DatastoreType::MySQL, nullptr);
    const db::SqlDb ms(db::DatastoreType::MSSQL, nullptr);
    struct Case {
        std::string name;
        const db::SqlDb* store;
        size_t hosts;
        std::vector<size_t> perStatement;  // bound hosts of each statement
    };
    const Case cases[] = {
        {"no hosts: no list", &my, 0, {0}},
        {"MySQL at its limit", &my, 32767, {32767}},
        {"MySQL one more", &my, 32768, {32767, 1}},
        {"SQL Server at its limit", &ms, 2099, {2099}},
        {"SQL Server one more", &ms, 4199, {2099, 2099, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> hosts;
        for (size_t i = 0; i < c.hosts; ++i) hosts.push_back("h" + std::to_string(i));
        const auto batches = c.store->Agents().UnconfiguredResIDStatements(hosts);
        ASSERT_EQ(batches.size(), c.perStatement.size()) << c.name;
        size_t next = 0;
        for (size_t b = 0; b < batches.size(); ++b) {
            const size_t n = c.perStatement[b];
            ASSERT_EQ(batches[b].args.size(), n) << c.name;
            EXPECT_EQ(static_cast<size_t>(std::count(batches[b].sql.begin(), batches[b].sql.end(), '?')), n);
            for (const auto& arg : batches[b].args) EXPECT_EQ(std::get<std::string>(arg), hosts[next++]);
        }
    }
    EXPECT_EQ(my.Agents().UnconfiguredResIDStatements({}).at(0).sql, "SELECT resid from scanner_agents");
    EXPECT_EQ(ms.Agents().UnconfiguredResIDStatements({"a", "b"}).at(0).sql,
              "SELECT resid from scanner_agents where host NOT IN (?, ?)");
}

TEST(UnconfiguredAgents, AFailedQueryIsReportedAndGivesNoIds) {
    testsupport::LogCapture log;
    db::ConnectionInputs in;
    in.creds = {"127.0.0.1:1", "nobody", "nothing"};
    db::SqlDb store(db::DatastoreType::MySQL,
                    std::make_unique<db::Pool>(db::ConnectionText(in, "", ""), db::PoolLimits{}));
    auto [ids, err] = store.Agents().GetUnconfiguredResID({"a"});
    EXPECT_TRUE(err);
    EXPECT_TRUE(ids.empty());
    EXPECT_NE(log.Text().find("msg=\"Error in querying for unconf agent "), std::string::npos) << log.Text();
}

TEST_F(AgentsTest, UnconfiguredAgentsAreThoseOutsideEveryBatchOfHosts) {
    const uint32_t a = MustAdd(Agent("ua", "fa", "ha"));
    const uint32_t b = MustAdd(Agent("ub", "fb", "hb"));
    const uint32_t c = MustAdd(Agent("uc", "fc", "hc"));
    // More hosts than one MySQL statement binds: "ha" in the first batch, "hb" in the second.
    std::vector<std::string> many = {Tagged("ha")};
    for (int i = 0; i < 40000; ++i) many.push_back(Tagged("absent") + std::to_string(i));
    many.push_back(Tagged("hb"));
    ASSERT_EQ(Store().Agents().UnconfiguredResIDStatements(many).size(), 2u);
    struct Case {
        std::string name;
        std::vector<std::string> hosts;
        std::vector<uint32_t> want;  // of this test's agents, in table order
    };
    const Case cases[] = {
        {"no configured hosts", {}, {a, b, c}},
        {"one configured host", {Tagged("hb")}, {a, c}},
        {"configured hosts in two batches", many, {c}},
        {"every host configured", {Tagged("hc"), Tagged("ha"), Tagged("hb")}, {}},
    };
    for (const auto& cs : cases) {
        auto [ids, err] = Store().Agents().GetUnconfiguredResID(cs.hosts);
        ASSERT_FALSE(err) << cs.name << ": " << err.Text();
        std::vector<uint32_t> ours;
        for (const uint32_t id : ids) {
            if (id == a || id == b || id == c) ours.push_back(id);
        }
        EXPECT_EQ(ours, cs.want) << cs.name;
        EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size()) << cs.name;
    }
}

}  // namespace
