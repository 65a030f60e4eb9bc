// The job manager against MariaDB, the local broker and a stand-in agent: which runs a tick polls,
// what each answer leaves in the run and its volume statuses, and what reaches the aggregator.

#include "listener/jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/local_store.h"
#include "support/agent_peer.h"
#include "support/kafka.h"
#include "support/ports.h"
#include "support/random.h"

namespace {

using testsupport::AgentAnswer;
using testsupport::AgentRequest;

// What the stand-in answers for one run.
struct Reply {
    // A run that no test scripted gets these defaults, so its poll is answered 200 with an empty
    // status.
    int httpStatus = 200;
    std::string status;
    std::function<void()> before;  // runs before the answer is sent
};

// Fixture for one job manager over a real store and broker, with the agent played by a local HTTP
// peer. Rows are tied to the test through a random name prefix, and runs are told apart by id, so
// the tables and the topic may hold other data.
class JobManagerTest : public ::testing::Test {
  protected:
    static constexpr int64_t kNow = 1800;  // a tick 30 minutes after the heartbeat 0

    // The order matters: the skip comes before anything is built, the producer and client before a
    // manager can use them, and the peer before the agent is registered, because its port goes
    // into the agent's row.
    void SetUp() override {
        const char* brokers = std::getenv("KAFKA_URI");
        if (brokers == nullptr || std::getenv("DB_URI") == nullptr) GTEST_SKIP() << "start the local stack";
        local_ = std::make_unique<dbtest::LocalStore>();
        ASSERT_FALSE(local_->Init());
        auto [producer, err] = mq::Producer::Connect({brokers, false}, {});
        ASSERT_FALSE(err) << err.Text();
        producer_ = std::move(producer);
        // The topic is shared, so whatever this reader returns is later filtered by run id in
        // Announced.
        reader_ = std::make_unique<testsupport::TopicReader>(brokers, mq::kInsightsTopic);

        testsupport::AgentPeerOptions options;
        options.tls = false;
        // The responder calls back into this fixture while the test thread is inside a tick, which
        // is why Answer locks what it shares with the test.
        options.responder = [this](const AgentRequest& r) { return Answer(r); };
        peer_ = std::make_unique<testsupport::AgentPeer>(std::move(options));
        auto [http, httpErr] = httpclient::Client::New({});
        ASSERT_FALSE(httpErr) << httpErr.Text();
        // The plain scheme has to match the peer, which is started with TLS off.
        client_ = std::make_unique<agentclient::AgentClient>(std::move(http), "http://");

        // TearDown finds its rows by this prefix, so agents have to be added through AddAgent,
        // which puts it in front of the name.
        tag_ = "jm" + testsupport::RandomHex(8);
        agent_ = AddAgent("agent", std::to_string(peer_->Port()));
    }
    void TearDown() override {
        // GoogleTest runs TearDown after a skipped or failed SetUp too. After a skip there is no
        // store to clean.
        if (!local_ || !store().Connections()) return;
        // These tables go before scanner_agents because the subquery finds their rows through the
        // agent names. With the agents deleted first it would match nothing and the rows would
        // stay.
        for (const char* table : {"volumescansummary", "volumeinfo", "runhistory"}) {
            store().Connections()->Exec(
                std::string("DELETE FROM ") + table +
                " WHERE resid IN (SELECT resid FROM scanner_agents WHERE name LIKE '" + tag_ + "%')");
        }
        store().Connections()->Exec("DELETE FROM scanner_agents WHERE name LIKE '" + tag_ + "%'");
        // The responder uses mu_, replies_ and polled_, which are declared after peer_ and so
        // would be destroyed before it. Resetting the peer here ends it while they still exist.
        peer_.reset();
        // Null when the connection failed in SetUp, whose assertion returns before the producer is
        // stored.
        if (producer_) producer_->Close();
        store().ShutDown();
    }

    db::SqlDb& store() { return local_->store; }
    // The manager gets the system clock, while RunTick is handed its time by the test. Ticks can
    // so run at kNow although the real time is far from it.
    listener::JobManager Manager(listener::JobManagerOptions options = {}) {
        return listener::JobManager(store().Scans(), *client_, *producer_, timeutil::SystemClock(), options);
    }

    // Records the poll, then plays the script for that run. A body that does not parse gets 400
    // and is not recorded, so Polled lists well-formed requests.
    AgentAnswer Answer(const AgentRequest& r) {
        agentclient::ScannerJobStatusRequestT asked;
        if (json::Unmarshal(r.body, asked)) return {400, "bad request"};
        Reply reply;
        {
            // The reply is copied under the lock and used after it is released. A hook may sleep
            // for seconds or write to the store, and must not block Script or Polled meanwhile.
            std::lock_guard lock(mu_);
            polled_.push_back(static_cast<uint32_t>(asked.RunID));
            if (auto it = replies_.find(static_cast<uint32_t>(asked.RunID)); it != replies_.end()) {
                reply = it->second;
            }
        }
        // The poll is already recorded here, so a run counts as polled even if the hook causes the
        // call to be abandoned.
        if (reply.before) reply.before();
        return {reply.httpStatus, json::Marshal(agentclient::JobStatusResponseT{asked.RunID, reply.status})};
    }
    // Has to be called before the tick that polls the run; a second script for the same run
    // replaces the first.
    void Script(uint32_t run, Reply reply) {
        std::lock_guard lock(mu_);
        replies_[run] = std::move(reply);
    }
    // Returns a copy, made while the lock is held, in the order the requests arrived.
    std::vector<uint32_t> Polled() {
        std::lock_guard lock(mu_);
        return polled_;
    }

    struct Agent {
        uint32_t resid = 0;
        std::string name;
    };
    Agent AddAgent(const std::string& suffix, const std::string& port) {
        model::ServerMetadataJSON agent;
        agent.Name = tag_ + "-" + suffix;
        agent.FDN = agent.Name;
        agent.Host = "127.0.0.1";
        agent.Port = port;
        auto [added, err] = store().Agents().AddAgent(agent);
        EXPECT_FALSE(err) << err.Text();
        return {added.ID, agent.Name};
    }
    // A running run with its heartbeat at `lastUpdated` and a volume status in each of "queued",
    // "running" and "completed".
    uint32_t AddRun(const Agent& agent, int64_t lastUpdated) {
        // Bound in the order of the question marks: the agent's id, then the heartbeat. The start
        // time 5 and end time 0 are fixed in the statement.
        const db::Value args[] = {int64_t{agent.resid}, lastUpdated};
        EXPECT_FALSE(store()
                         .Connections()
                         ->Exec("INSERT INTO runhistory(resid, starttime, endtime, lastupdatedtime, status, "
                                "runsource, stopsource) VALUES (?, 5, 0, ?, 'running', 'manual', 'none')",
                                args)
                         .err);
        // The insert does not hand back the id, so the agent's highest one is taken, which relies
        // on ids growing. If the agent has no run, Scalar gives "NULL" and stoul throws, which
        // fails the test.
        const auto run = static_cast<uint32_t>(std::stoul(
            Scalar("SELECT MAX(scannerrunid) FROM runhistory WHERE resid=" + std::to_string(agent.resid))));
        // The completed volume is the control: a tick that ends the run may change the queued and
        // running ones but has to leave this one alone.
        for (const char* state : {"queued", "running", "completed"}) {
            model::VolumeScanStatus s;
            s.VolumeID = tag_ + "-" + state;
            s.VolumeName = state;
            s.RunID = 1;
            // This id links the volume status to the run and is what VolumeRows selects by; RunID
            // above is the same for all rows made here.
            s.ScannerRunID = run;
            s.StartTime = 5;
            s.Status = state;
            s.Description = std::string("d-") + state;
            EXPECT_FALSE(store().Scans().AddVolumeScanSummary(s, agent.resid));
        }
        return run;
    }
    // First column of the first row as text. A failed query or no row gives an empty string, an
    // SQL NULL gives "NULL", so a test can tell the two apart.
    std::string Scalar(const std::string& sql) {
        auto [rows, err] = store().Connections()->Query(sql);
        if (err || !rows->Next()) return "";
        return rows->Text(0).value.value_or("NULL");
    }
    // status|description|endtime|lastupdatedtime
    std::string RunRow(uint32_t run) {
        // CONCAT_WS leaves out NULL arguments. Without IFNULL a missing description would shift
        // the later fields, and "running|NULL|0|0" would read "running|0|0".
        return Scalar(
            "SELECT CONCAT_WS('|', status, IFNULL(description, 'NULL'), endtime, lastupdatedtime) "
            "FROM runhistory WHERE scannerrunid=" +
            std::to_string(run));
    }
    // volume name:status:description:endtime, in the order queued, running, completed
    std::string VolumeRows(uint32_t run) {
        // FIELD sorts by position in the given list, since alphabetical order would put completed
        // first. The expected strings in the tests depend on this order.
        auto [rows, err] = store().Connections()->Query(
            "SELECT CONCAT_WS(':', volumename, status, description, endtime) FROM volumescansummary WHERE "
            "scannerrunid=" +
            std::to_string(run) + " ORDER BY FIELD(volumename, 'queued', 'running', 'completed')");
        std::string out;
        while (!err && rows->Next()) out += rows->Text(0).value.value_or("NULL") + ";";
        return out;
    }
    // The "statusUpdate" values of these runs that the broker gets: `expected` of them, then
    // whatever else follows within a short wait.
    std::map<uint32_t, std::vector<std::string>> Announced(const std::vector<uint32_t>& runs,
                                                           size_t expected) {
        // Values are kept as raw text, grouped by run, so that the tests compare the exact JSON
        // sent and notice a run announced twice.
        std::map<uint32_t, std::vector<std::string>> out;
        size_t seen = 0;
        auto take = [&](const std::vector<testsupport::Consumed>& batch) {
            for (const auto& m : batch) {
                model::VolumeScanStatusUpdate u;
                // Other keys and values that do not decode are skipped, since the topic also
                // carries other messages.
                if (m.key != std::optional<std::string>("statusUpdate") || json::Unmarshal(m.value, u))
                    continue;
                if (std::find(runs.begin(), runs.end(), u.ScannerRunID) == runs.end()) continue;
                out[u.ScannerRunID].push_back(m.value);
                ++seen;
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // With `expected` at 0 this loop does not run, and the read below alone has to show that
        // nothing came.
        while (seen < expected && std::chrono::steady_clock::now() < deadline) {
            take(reader_->ReadAtLeast(1, std::chrono::seconds(1)));
        }
        // Asks for far more than a test announces, so that the two seconds end the read and not
        // the count. A surplus message is then caught instead of being left unread.
        take(reader_->ReadAtLeast(1000, std::chrono::seconds(2)));
        return out;
    }
    // Built by hand because the comparison is on text, so field order counts. The end time is
    // fixed at 1800, which fits ticks run at kNow, and the arguments are not escaped.
    static std::string Message(const Agent& agent, uint32_t run, const std::string& status,
                               const std::string& description) {
        return R"({"agentName":")" + agent.name + R"(","scannerrunid":)" + std::to_string(run) +
               R"(,"endTime":1800,"status":")" + status + R"(","description":")" + description + R"("})";
    }

    std::unique_ptr<dbtest::LocalStore> local_;
    std::unique_ptr<mq::Producer> producer_;
    std::unique_ptr<testsupport::TopicReader> reader_;
    std::unique_ptr<testsupport::AgentPeer> peer_;
    std::unique_ptr<agentclient::AgentClient> client_;
    std::string tag_;
    Agent agent_;

    std::mutex mu_;
    std::map<uint32_t, Reply> replies_;
    std::vector<uint32_t> polled_;
};

// One tick over runs whose agents answer each way, on the agent's registered (non-default) port.
TEST_F(JobManagerTest, TickRecordsEachAnswer) {
    // The port is picked but nothing is started on it, so the connection fails.
    const Agent unreachable = AddAgent("gone", std::to_string(testsupport::FreePort()));
    // Volume rows after a failed run: queued and running take the run's description and the tick's
    // time as end, while completed keeps "d-completed" and 0.
    auto volumesFailed = [](const std::string& d) {
        return "queued:failed:" + d + ":1800;running:failed:" + d +
               ":1800;completed:completed:d-completed:0;";
    };
    const std::string untouched =
        "queued:queued:d-queued:0;running:running:d-running:0;completed:completed:d-completed:0;";
    // 255 characters is the longest status accepted. One more, in a case below, is treated like an
    // agent that could not be contacted.
    const std::string long255(255, 's');
    struct Case {
        std::string name;
        Agent agent;
        int64_t lastUpdated;
        Reply reply;
        std::string run;      // status|description|endtime|lastupdatedtime afterwards
        std::string volumes;  // VolumeRows afterwards
        std::string status;   // of the message; none when empty
        std::string description;
    };
    // The first case has its heartbeat at 1800 - 1740 = 60, too recent to poll. Its script says
    // "failed" so that a wrong poll would show in the row. A "running" answer moves just the
    // heartbeat, to 1800. Other accepted statuses end the run and its open volumes but keep the
    // volume descriptions, except "failed", which writes its own.
    const std::vector<Case> cases = {
        {"heartbeat 29 minutes old",
         agent_,
         kNow - 29 * 60,
         {200, "failed", {}},
         "running|NULL|0|" + std::to_string(kNow - 29 * 60),
         untouched,
         "",
         ""},
        {"agent says failed",
         agent_,
         0,
         {200, "failed", {}},
         "failed|scanner could not update status|1800|1800",
         volumesFailed("scanner could not update status"),
         "failed",
         "scanner could not update status"},
        {"agent says running", agent_, 0, {200, "running", {}}, "running|NULL|0|1800", untouched, "", ""},
        {"agent says completed",
         agent_,
         0,
         {200, "completed", {}},
         "completed|NULL|1800|1800",
         "queued:completed:d-queued:1800;running:completed:d-running:1800;completed:completed:d-completed:0;",
         "completed",
         ""},
        {"status of 255 characters",
         agent_,
         0,
         {200, long255, {}},
         long255 + "|NULL|1800|1800",
         "queued:" + long255 + ":d-queued:1800;running:" + long255 +
             ":d-running:1800;completed:completed:d-completed:0;",
         long255,
         ""},
        {"status of 256 characters",
         agent_,
         0,
         {200, long255 + "s", {}},
         "failed|unable to contact scanner|1800|1800",
         volumesFailed("unable to contact scanner"),
         "failed",
         "unable to contact scanner"},
        {"agent answers 500",
         agent_,
         0,
         {500, "", {}},
         "failed|unable to contact scanner|1800|1800",
         volumesFailed("unable to contact scanner"),
         "failed",
         "unable to contact scanner"},
        {"agent unreachable",
         unreachable,
         0,
         {},
         "failed|unable to contact scanner|1800|1800",
         volumesFailed("unable to contact scanner"),
         "failed",
         "unable to contact scanner"},
    };
    // Runs are added in the order of the cases, so runs[i] belongs to cases[i] in the checks
    // below.
    std::vector<uint32_t> runs;
    size_t messages = 0;
    for (const auto& c : cases) {
        runs.push_back(AddRun(c.agent, c.lastUpdated));
        Script(runs.back(), c.reply);
        if (!c.status.empty()) ++messages;
    }

    // One tick takes all eight runs, which also shows that a failed call or an error answer does
    // not keep the others from being handled.
    Manager().RunTick(kNow);

    const auto announced = Announced(runs, messages);
    std::vector<uint32_t> wantPolled;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(RunRow(runs[i]), c.run) << c.name;
        EXPECT_EQ(VolumeRows(runs[i]), c.volumes) << c.name;
        const auto it = announced.find(runs[i]);
        if (c.status.empty()) {
            EXPECT_TRUE(it == announced.end()) << c.name;
        } else {
            // A missing run is compared as an empty list, which gives a readable failure instead
            // of dereferencing end(). The one-element list also rejects a duplicate message.
            EXPECT_EQ(it == announced.end() ? std::vector<std::string>{} : it->second,
                      std::vector<std::string>{Message(c.agent, runs[i], c.status, c.description)})
                << c.name;
        }
        if (c.lastUpdated == 0 && c.agent.resid == agent_.resid) wantPolled.push_back(runs[i]);
    }
    // Polled at the registered port, which the stand-in holds; a heartbeat 29 minutes old is not.
    std::vector<uint32_t> polled;
    // The tick may also find running runs that this test did not make, so those are left out. The
    // comparison then checks order and that no run was polled twice.
    for (uint32_t run : Polled()) {
        if (std::find(runs.begin(), runs.end(), run) != runs.end()) polled.push_back(run);
    }
    EXPECT_EQ(polled, wantPolled);
}

// The agent's own report lands after the tick has read the run and before it writes: the report
// stays, the volume statuses are left alone and nothing is announced.
TEST_F(JobManagerTest, AgentReportDuringPollIsKept) {
    const uint32_t run = AddRun(agent_, 0);
    // The hook runs while the tick waits for the answer, so the report is stored before "failed"
    // arrives.
    Script(run,
           {200, "failed", [this, run] {
                EXPECT_FALSE(store().Scans().UpdateScannerRunHistory({run, 700, "completed", "agent's own"}));
            }});

    Manager().RunTick(kNow);

    EXPECT_EQ(Polled(), std::vector<uint32_t>{run});
    // The heartbeat of 0 shows that the tick's write was dropped as a whole. Had it been applied,
    // the row would read failed with 1800 in both times.
    EXPECT_EQ(RunRow(run), "completed|agent's own|700|0");
    EXPECT_EQ(VolumeRows(run),
              "queued:queued:d-queued:0;running:running:d-running:0;completed:completed:d-completed:0;");
    EXPECT_TRUE(Announced({run}, 0).empty());
}

// A poll that keeps the tick waiting: its answer is stamped with the time it came, not the tick's
// start, and a run whose heartbeat came meanwhile is no longer polled; one that went quiet is.
TEST_F(JobManagerTest, ALongPollTimesItsAnswerAndSparesRunsHeardFromMeanwhile) {
    // The test relies on runs being polled in the order they were added: slow has to come first
    // for its hook to change what happens to heard.
    const uint32_t slow = AddRun(agent_, 0);
    const uint32_t heard = AddRun(agent_, 0);
    const uint32_t quiet = AddRun(agent_, 0);
    Script(slow, {200, "running", [this, heard] {
                      // Just over two seconds, so that a stamp in whole seconds is at least kNow +
                      // 2.
                      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
                      model::ScannerRunUpdate beat;
                      beat.ScannerRunID = heard;
                      beat.LastUpdatedTime = kNow;
                      // Without this flag the new time would not be written, since an update
                      // touches flagged columns only.
                      beat.LastUpdateTimeRequiresModification = true;
                      EXPECT_FALSE(store().Scans().UpdateScannerRunHistoryWithParams(beat).err);
                  }});
    // Scripted as failed so that polling this run by mistake would also show in its row, not just
    // in the list.
    Script(heard, {200, "failed", {}});
    Script(quiet, {200, "running", {}});

    Manager().RunTick(kNow);

    std::vector<uint32_t> polled;
    for (uint32_t run : Polled()) {
        if (run == slow || run == heard || run == quiet) polled.push_back(run);
    }
    EXPECT_EQ(polled, (std::vector<uint32_t>{slow, quiet}));
    const std::string slowRow = RunRow(slow);
    // The heartbeat is the last field of the row, after the last bar.
    const int64_t stamped = std::stoll(slowRow.substr(slowRow.rfind('|') + 1));
    EXPECT_GE(stamped, kNow + 2) << slowRow;
    // The upper bound leaves room for a slow machine and still rules out a stamp taken straight
    // from the system clock, which would be far larger than 1860.
    EXPECT_LE(stamped, kNow + 60) << slowRow;
    EXPECT_EQ(RunRow(heard), "running|NULL|0|" + std::to_string(kNow));
}

// Started, the manager ticks on its own thread with its clock's time.
TEST_F(JobManagerTest, StartedManagerTicks) {
    const uint32_t run = AddRun(agent_, 0);
    Script(run, {200, "completed", {}});
    // The clock stands still at kNow, so the stamps are exactly 1800 however long the thread
    // takes.
    listener::JobManager manager(store().Scans(), *client_, *producer_,
                                 [] { return timeutil::Time::Unix(kNow, 0); },
                                 {std::chrono::milliseconds(20)});
    manager.Start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the result instead of a fixed time. If it does not come within 20 seconds the loop
    // ends and the last check reports the row as it is.
    while (RunRow(run) != "completed|NULL|1800|1800" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    manager.Stop();
    EXPECT_EQ(RunRow(run), "completed|NULL|1800|1800");
}

// Stop wakes a manager that waits for its first tick, 30 seconds away, rather than waiting it out.
// Stop wakes a manager that waits for a tick an hour away: without the wake-up this test would
// hang until the suite's time limit.
TEST_F(JobManagerTest, StopWakesWaitingManager) {
    // A heartbeat of 0 is long overdue by the system clock, so a tick at start or during Stop
    // would poll this run and change its row.
    const uint32_t run = AddRun(agent_, 0);
    Script(run, {200, "completed", {}});
    listener::JobManagerOptions hourly;
    hourly.tick = std::chrono::hours(1);
    auto manager = Manager(hourly);
    manager.Start();
    manager.Stop();
    EXPECT_TRUE(Polled().empty());
    EXPECT_EQ(RunRow(run), "running|NULL|0|0");
}

// At shutdown the agent calls are abandoned after the manager is told to stop: the poll that
// fails then records nothing (the agent was not found unreachable), and no other run is polled.
TEST_F(JobManagerTest, ShutdownDuringAPollRecordsNothing) {
    const uint32_t first = AddRun(agent_, 0);
    const uint32_t second = AddRun(agent_, 0);
    auto manager = Manager();
    // The stop request has to precede the cancel. In the other order the poll could fail while the
    // manager still counts as running, and the run would be recorded as "unable to contact
    // scanner".
    const Reply cut{200, "completed", [this, &manager] {
                        manager.RequestStop();
                        client_->Cancel();
                    }};
    // Both runs get the same script, so the test does not depend on which is polled first.
    Script(first, cut);
    Script(second, cut);

    manager.RunTick(kNow);

    // One request in total: the stop ended the tick before the other run's turn.
    ASSERT_EQ(Polled().size(), 1u);
    for (uint32_t run : {first, second}) {
        EXPECT_EQ(RunRow(run), "running|NULL|0|0");
        EXPECT_EQ(VolumeRows(run),
                  "queued:queued:d-queued:0;running:running:d-running:0;completed:completed:d-completed:0;");
    }
    EXPECT_TRUE(Announced({first, second}, 0).empty());
}

// Checks the statement text alone; the store object has no connection and nothing is executed.
TEST(RunHistoryUpdateStatement, FlaggedColumnsOnly) {
    model::ScannerRunUpdate all;
    all.ScannerRunID = 42;
    all.StatusRequiresModification = all.LastUpdateTimeRequiresModification = true;
    all.DescriptionRequiresModification = all.EndTimeRequiresModification = true;
    all.Status = "failed";
    all.Description = std::string(300, 'd');
    model::ScannerRunUpdate heartbeat;
    heartbeat.ScannerRunID = 42;
    heartbeat.LastUpdateTimeRequiresModification = true;
    // Copied from the full update, so status and description are still filled in. That the result
    // is empty shows that the flags decide, not the values.
    model::ScannerRunUpdate none = all;
    none.StatusRequiresModification = none.LastUpdateTimeRequiresModification = false;
    none.DescriptionRequiresModification = none.EndTimeRequiresModification = false;
    const struct {
        std::string name;
        model::ScannerRunUpdate update;
        std::string onlyInStatus;
        std::string sql;
        // Flagged columns plus one for the run id, plus one more for the status condition: 1 + 1 =
        // 2 for the heartbeat, 4 + 1 = 5 for all flags, 6 when the status is also required.
        // Without flags there is no statement and no argument, even if a status is given.
        size_t args;
    } cases[] = {
        {"no flag", none, "running", "", 0},
        {"all flags", all, "",
         "UPDATE runhistory SET  status=?, lastupdatedtime=?, description=?, endtime=? WHERE scannerrunid = "
         "? ",
         5},
        {"only while running", all, "running",
         "UPDATE runhistory SET  status=?, lastupdatedtime=?, description=?, endtime=? WHERE scannerrunid = "
         "? AND "
         "status = ? ",
         6},
        {"heartbeat", heartbeat, "", "UPDATE runhistory SET  lastupdatedtime=? WHERE scannerrunid = ? ", 2},
    };
    const db::SqlDb statements(db::DatastoreType::MySQL, nullptr);
    for (const auto& c : cases) {
        const auto st = statements.Scans().RunHistoryUpdate(c.update, c.onlyInStatus);
        EXPECT_EQ(st.sql, c.sql) << c.name;
        EXPECT_EQ(st.args.size(), c.args) << c.name;
        // Six arguments single out the case with the status condition. Arguments follow the
        // question marks: index 2 is the description, cut from 300 to 255 characters, 4 the run id
        // and 5 the required status.
        if (c.args == 6) {
            EXPECT_EQ(st.args[2], db::Value(std::string(255, 'd'))) << "description cut to its column";
            EXPECT_EQ(st.args[5], db::Value(std::string("running")));
        }
    }
}

}  // namespace
