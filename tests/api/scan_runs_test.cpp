// Scan runs started and stopped through the real server and by the scheduler, against MariaDB and
// a stand-in agent over TLS that checks the collector's client certificate.

#include "api/scan_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "agentclient/agentclient.h"
#include "api/ingest_fixture.h"
#include "listener/runs.h"
#include "listener/scheduling.h"
#include "schedule/scheduler.h"
#include "support/agent_peer.h"
#include "support/pki.h"

namespace {

namespace fs = std::filesystem;
using apitest::IngestTest;
using testsupport::AgentAnswer;
using testsupport::RandomHex;

class ScanRunTest : public IngestTest {
  protected:
    void SetUp() override {
        IngestTest::SetUp();
        if (IsSkipped()) return;
        testsupport::AgentPeerOptions options;
        options.caPem = pki_.CaPem();
        options.serverIdentity = serverId_;
        peer_ = std::make_unique<testsupport::AgentPeer>(options);
        tag_ = "sr" + RandomHex(8);
        AddAgent(tag_, "localhost", std::to_string(peer_->Port()));
    }
    void TearDown() override {
        if (scheduler_) scheduler_->Stop();
        if (server_) server_->StopServing();
        IngestTest::TearDown();
        fs::remove_all(dir_);
    }
    // The scan runs as the service builds them, before the server that serves them.
    api::Services Services() override {
        dir_ = fs::temp_directory_path() / ("scanruns-" + std::to_string(::getpid()) + "-" + RandomHex(6));
        testsupport::WriteServiceCerts(dir_.string(), pki_.CaPem(), clientId_);
        auto [client, err] = agentclient::NewAgentClient(false, {dir_.string()}, {});
        EXPECT_FALSE(err) << err.Text();
        if (err) return {};
        client_ = std::move(client);
        scheduler_ = std::make_unique<schedule::Scheduler>(clock_);
        schedules_ = std::make_unique<listener::AgentSchedules>(*store_, *scheduler_, clock_);
        runs_ = std::make_unique<listener::ScanRuns>(*store_, *schedules_, *client_, Settings(), clock_);
        trigger_ = std::make_unique<listener::trigger>(*runs_, store_->Agents(), clock_);
        api::Services services;
        services.runs = runs_.get();
        return services;
    }
    listener::RunSettings Settings() {
        return {
            [this](std::string_view) -> errs::Result<zkstore::ScanInfo> {
                if (settingsErr_) return {{}, settingsErr_};
                zkstore::ScanInfo info;
                info.info.IncrementalScan = incremental_;
                info.exists = true;
                return {info, {}};
            },
            [] { return errs::Result<zkstore::ScanInfo>{}; },
            [this] {
                return errs::Result<zkstore::MediaVolume>{media_, {}};
            },
        };
    }
    testsupport::HttpReply Start() {
        return PostAs("executeadmin", "/api/v1/collector/scnrstart", R"({"hostname":"localhost"})");
    }
    testsupport::HttpReply Stop() {
        return PostAs("executeadmin", "/api/v1/collector/scnrstop", R"({"hostname":"localhost"})");
    }
    // status|runsource|stopsource|incrementalscan|description of the agent's runs, oldest first.
    std::string Runs() {
        auto [rows, err] = store_->Connections()->Query(
            "SELECT CONCAT_WS('|', status, runsource, stopsource, COALESCE(incrementalscan, 'NULL'), "
            "COALESCE(description, 'NULL')) FROM runhistory WHERE resid=" +
            std::to_string(resid_) + " ORDER BY scannerrunid");
        if (err) return "error: " + err.Text();
        std::string out;
        while (rows->Next()) out += (out.empty() ? "" : ";") + rows->Text(0).value.value_or("NULL");
        return out;
    }
    std::string LastRun() {
        return Scalar("SELECT MAX(scannerrunid) FROM runhistory WHERE resid=" + std::to_string(resid_));
    }
    std::vector<testsupport::AgentRequest> Calls(const std::string& path) {
        std::vector<testsupport::AgentRequest> out;
        for (auto& r : peer_->Requests()) {
            if (r.path == path) out.push_back(r);
        }
        return out;
    }

    testsupport::TestPKI pki_;
    testsupport::PemPair serverId_ = pki_.Issue("agent", {"IP:127.0.0.1", "DNS:localhost"});
    testsupport::PemPair clientId_ = pki_.Issue("collector", {"DNS:collector"});
    fs::path dir_;
    std::unique_ptr<testsupport::AgentPeer> peer_;
    std::unique_ptr<agentclient::AgentClient> client_;
    errs::Error settingsErr_;
    std::string incremental_ = "yes";
    zkstore::MediaVolume media_;
    timeutil::Time now_ = timeutil::Time::Date(2030, 1, 1, 10, 0, 0, 0, timeutil::Zone::UTC());
    timeutil::Clock clock_ = [this] { return now_; };
    std::unique_ptr<schedule::Scheduler> scheduler_;
    std::unique_ptr<listener::AgentSchedules> schedules_;
    std::unique_ptr<listener::ScanRuns> runs_;
    std::unique_ptr<listener::trigger> trigger_;
    std::string tag_;
};

TEST_F(ScanRunTest, ManualStartsTellTheAgentOnceAndSendThePreviousVolumes) {
    media_ = {"/media/vol", tag_ + "-agent"};  // this agent is the media server
    const auto first = Start();
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, "");
    EXPECT_EQ(Runs(), "running|manual|none|1|NULL");
    auto calls = Calls("/api/v1/startscanrun");
    ASSERT_EQ(calls.size(), 1u);
    agentclient::ScanRunConfig sent;
    ASSERT_FALSE(json::Unmarshal(calls[0].body, sent)) << calls[0].body;
    EXPECT_EQ(std::to_string(sent.ScannerRunID), LastRun());
    EXPECT_TRUE(sent.IsIncremental);
    EXPECT_NE(calls[0].body.find("\"lastScannedVolumes\":null"), std::string::npos) << calls[0].body;
    EXPECT_TRUE(sent.ToCheckMedia);
    EXPECT_EQ(sent.MediaVolPath, "/media/vol");
    EXPECT_NE(calls[0].clientSubject.find("collector"), std::string::npos);

    // Busy: nothing more is written or asked, and the answer is still 200.
    EXPECT_EQ(Start().status, 200);
    EXPECT_EQ(Runs(), "running|manual|none|1|NULL");
    EXPECT_EQ(Calls("/api/v1/startscanrun").size(), 1u);

    // The run ends with two volumes, one of them deleted: the next start sends the other one.
    const std::string run = LastRun();
    ASSERT_FALSE(store_->Connections()
                     ->Exec("UPDATE runhistory SET status='completed' WHERE scannerrunid=" + run)
                     .err);
    for (const auto& [volume, status] : std::vector<std::pair<std::string, std::string>>{
             {tag_ + "-v1", "completed"}, {tag_ + "-v2", "deleted"}}) {
        model::VolumeScanStatus s;
        s.VolumeID = volume;
        s.VolumeName = volume + "-name";
        s.ScannerRunID = static_cast<uint32_t>(std::stoul(run));
        s.RunID = 1;
        s.Status = status;
        ASSERT_FALSE(store_->Scans().AddVolumeScanSummary(s, resid_));
    }
    incremental_ = "Yes";  // only "yes" is incremental
    media_ = {"/media/vol", tag_ + "-nobody"};
    ASSERT_EQ(Start().status, 200);
    EXPECT_EQ(Runs(), "completed|manual|none|1|NULL;running|manual|none|0|NULL");
    calls = Calls("/api/v1/startscanrun");
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_FALSE(json::Unmarshal(calls[1].body, sent));
    EXPECT_FALSE(sent.IsIncremental);
    EXPECT_FALSE(sent.ToCheckMedia);
    ASSERT_EQ(sent.LastScannedVolumes.size(), 1u) << calls[1].body;
    const auto& v = sent.LastScannedVolumes.begin()->second;
    EXPECT_EQ(v.VolumeId, tag_ + "-v1");
    EXPECT_EQ(v.AgentName, tag_ + "-agent");
    EXPECT_EQ(v.LastScanStatus, "completed");
    EXPECT_EQ(v.VolumeName, tag_ + "-v1-name");
}

// Each case scripts one way for a start to go wrong, except the 204, which counts as success. A
// failed start must leave a row marked failed with a reason and an end time, so that it does not
// block the next start.
TEST_F(ScanRunTest, FailedStartsEndTheirRunFailed) {
    struct Case {
        std::string name;
        AgentAnswer answer;
        bool settingsFail;
        int status;
        std::string code;  // in the answer; empty for success
        std::string runs;  // the new run's row
    };
    // Longer than the 255 characters checked for below, so the agent's answer cannot be stored
    // whole.
    const std::string longText(400, 'x');
    // The last field is only the beginning of the row, because the reason after it varies. When
    // the settings cannot be read the run still gets its row, but incrementalscan stays NULL since
    // its value was never learnt.
    const std::vector<Case> cases = {
        {"agent answers 500", {500, longText}, false, 500, "ErrInternalError", "failed|manual|none|1|"},
        {"agent answers 204", {204, ""}, false, 200, "", "running|manual|none|1|NULL"},
        {"agent drops the connection",
         {200, "", {}, true},
         false,
         500,
         "ErrContactingAgentFailed",
         "failed|manual|none|1|"},
        {"settings cannot be read", {}, true, 500, "ErrConfigReadFailed", "failed|manual|none|NULL|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Completes what the case before left behind: the 204 case leaves a running row, and the
        // next start would be taken as busy.
        ASSERT_FALSE(
            store_->Connections()
                ->Exec("UPDATE runhistory SET status='completed' WHERE resid=" + std::to_string(resid_))
                .err);
        peer_->Script("/api/v1/startscanrun", c.answer);
        // Assigned in every round, so an error set for one case does not leak into the next.
        settingsErr_ = c.settingsFail
                           ? errs::New(errs::ErrConfigReadFailed, "Scanner Default setting not found")
                           : errs::Error{};
        const auto reply = Start();
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.code.empty()) {
            EXPECT_NE(reply.body.find(c.code), std::string::npos) << reply.body;
        }
        const std::string row = Scalar(
            "SELECT CONCAT_WS('|', status, runsource, stopsource, COALESCE(incrementalscan, 'NULL'), "
            "COALESCE(description, 'NULL')) FROM runhistory WHERE scannerrunid=" +
            LastRun());
        // Compares as many characters as the case gives, so "failed|manual|none|1|" matches
        // whatever reason follows.
        EXPECT_EQ(row.substr(0, c.runs.size()), c.runs) << row;
        if (c.status != 200) {
            const std::string description =
                Scalar("SELECT description FROM runhistory WHERE scannerrunid=" + LastRun());
            EXPECT_FALSE(description.empty());
            EXPECT_LE(description.size(), 255u) << "cut to the column, so the update itself succeeds";
            EXPECT_NE(Scalar("SELECT endtime FROM runhistory WHERE scannerrunid=" + LastRun()), "0");
        }
    }
}

// Calls StartRun directly from two threads. Both must succeed, yet only one may write a row and
// call the agent; the other finds the run already there. A race shows only in some interleavings,
// hence the twenty rounds.
TEST_F(ScanRunTest, TwoStartsAtOnceStartOneRun) {
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_FALSE(
            store_->Connections()
                ->Exec("UPDATE runhistory SET status='completed' WHERE resid=" + std::to_string(resid_))
                .err);
        // Holds each thread until both have arrived, so that the two calls overlap as closely as
        // possible.
        std::latch ready(2);
        auto start = [&] {
            ready.arrive_and_wait();
            return runs_->StartRun(resid_, false);
        };
        auto a = std::async(std::launch::async, start);
        auto b = std::async(std::launch::async, start);
        EXPECT_FALSE(a.get());
        EXPECT_FALSE(b.get());
        // Rows and calls add up over the rounds: after round 3 there must be exactly three of
        // each. A fourth would mean both threads had started a run.
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM runhistory WHERE resid=" + std::to_string(resid_)),
                  std::to_string(round));
        EXPECT_EQ(Calls("/api/v1/startscanrun").size(), static_cast<size_t>(round));
    }
}

TEST_F(ScanRunTest, StopsAndRefusals) {
    // Idle: nothing to stop, no call.
    EXPECT_EQ(Stop().status, 200);
    EXPECT_TRUE(Calls("/api/v1/stopscanrun").empty());

    // The run started here stays "running" through the first stop, so the second stop below still
    // has a run to ask the agent about.
    ASSERT_EQ(Start().status, 200);
    const auto stopped = Stop();
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    auto calls = Calls("/api/v1/stopscanrun");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].body.find("\"scannerrunid\":" + LastRun()), std::string::npos) << calls[0].body;
    EXPECT_EQ(Runs(), "running|manual|none|1|NULL") << "the agent reports the run's end";

    // A 405 from the agent is turned into ErrNoRunningJobs and reaches the client as a 500.
    peer_->Script("/api/v1/stopscanrun", {405, ""});
    const auto notRunning = Stop();
    EXPECT_EQ(notRunning.status, 500);
    EXPECT_NE(notRunning.body.find("ErrNoRunningJobs"), std::string::npos) << notRunning.body;

    const auto unknown =
        PostAs("executeadmin", "/api/v1/collector/scnrstart", R"({"hostname":"nowhere.invalid"})");
    // A host that cannot be resolved to an agent is answered with 429 and the database error code,
    // not with 404.
    EXPECT_EQ(unknown.status, 429);
    EXPECT_NE(unknown.body.find("ErrDBAccessFailed"), std::string::npos);
    // A token with the "server" claim is turned away even though the host is known.
    EXPECT_EQ(PostAs("server", "/api/v1/collector/scnrstart", R"({"hostname":"localhost"})").status, 401);
    const auto notJSON = PostAs("executeadmin", "/api/v1/collector/scnrstop", "{");
    EXPECT_EQ(notJSON.status, 400);
    EXPECT_EQ(notJSON.body, "Invalid JSON \n");
}

TEST_F(ScanRunTest, SchedulerStartsAndStopsTheRun) {
    const timeutil::Time start = now_;
    const timeutil::Time stop = now_.Add(std::chrono::hours(1));
    model::ServerMetadataJSON agent;
    {
        auto [stored, err] = store_->Agents().GetAgentByResId(resid_);
        ASSERT_FALSE(err);
        agent = stored;
    }
    agent.Schedule = {"daily", "", "36000", "60"};
    ASSERT_FALSE(store_->Agents().UpdateAgentScheduleById(resid_, agent.Schedule, start, stop));
    ASSERT_FALSE(scheduler_->AddNewSchedule(resid_, start, stop));

    now_ = start.Add(std::chrono::seconds(1));  // a pass runs just after the time it serves
    scheduler_->RunPass(*trigger_, now_);
    EXPECT_EQ(Runs(), "running|scheduler|none|1|NULL");
    const auto starts = Calls("/api/v1/startscanrun");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].body.find("\"scannerrunid\":" + LastRun() + ","), std::string::npos)
        << starts[0].body;
    timeutil::Time nextStart;
    for (const auto& j : scheduler_->Jobs()) {
        if (j.clTierID == resid_) nextStart = j.nextTriggerTime;
    }
    EXPECT_TRUE(nextStart.After(start)) << "the entry moves on to the schedule's next start";

    now_ = stop.Add(std::chrono::seconds(1));
    scheduler_->RunPass(*trigger_, now_);
    const auto stops = Calls("/api/v1/stopscanrun");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].body.find("\"scannerrunid\":" + LastRun()), std::string::npos);
}

TEST(MediaFlag, NeverForAnEmptyNameOrHost) {
    // No store is reached for these: the answer is false before any lookup.
    db::SqlDb store(db::DatastoreType::MySQL, nullptr);
    // One empty argument is enough for false, whichever side it is on. The store has no connection
    // pool, so a lookup could not be answered here.
    EXPECT_FALSE(listener::toCheckMedia(store, "", ""));
    EXPECT_FALSE(listener::toCheckMedia(store, "media", ""));
    EXPECT_FALSE(listener::toCheckMedia(store, "", "host"));
}

}  // namespace
