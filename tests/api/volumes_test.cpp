// A volume's scan as agents drive it through the real server: summaries with their checkpoints,
// the older summary and status routes, skipped volumes, and one whole scan. Rows are read back
// from MariaDB and forwards from the local broker.

#include "api/volumes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/ingest_fixture.h"
#include "listener/errors.h"
#include "model/records.h"

namespace {

using apitest::IngestTest;
using testsupport::RandomHex;

// Posts volume summaries, scan statuses, skips and file chunks to the server and compares three
// effects of a request: the answer, the rows in the database and the messages on the broker. The
// fixture registers an agent with a scanner run under a random tag, and volume ids are built from
// that tag, so that runs sharing a database do not meet. Some helpers build the request bodies,
// others flatten a volume's rows into one string that a test can compare. Reading a message uses
// it up, so a test that expects silence must first read what its earlier requests sent.
class VolumeTest : public IngestTest {
  protected:
    void SetUp() override {
        IngestTest::SetUp();
        // A skip inside the base SetUp returns from that function alone. Without this check the
        // agent would be added through a store that may not have been set up.
        if (IsSkipped()) return;
        tag_ = "vs" + RandomHex(8);
        AddAgentWithRun(tag_);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, so the store and its connections may be
        // missing. The file tables and applied-chunk rows belong to single volumes and are removed
        // here, before the base TearDown.
        if (store_ && store_->Connections()) {
            for (const auto& v : volumes_) {
                store_->Files().DropFileInfoByVolumeId(db::FileTableName(v));
                const db::Value volume[] = {v};
                store_->Connections()->Exec("DELETE FROM appliedchunks WHERE volumeid = ?", volume);
            }
        }
        IngestTest::TearDown();
    }
    // The older routes look agents up as the service does, with the policy service knowing nobody.
    api::Services Services() override {
        api::Services services;
        // The lambda reads store_ when it is called, not when it is built. A name without a row
        // becomes ErrUnknownAgent, while other database errors pass through unchanged, so the
        // routes can tell an unknown agent from a failed lookup.
        services.agentID = [this](std::string_view name) -> errs::Result<uint32_t> {
            auto [id, err] = store_->Agents().GetAgentIdByName(name);
            if (err == db::ErrNoRows()) return {0, listener::ErrUnknownAgent};
            return {id, err};
        };
        return services;
    }

    // Remembers the id for TearDown as well as building it. The order of calls matters too: some
    // tests pair volumes_[i] with the i-th forwarded message. The id is returned as a copy, so
    // later calls cannot invalidate it.
    std::string Volume(const std::string& suffix) {
        volumes_.push_back(tag_ + "-" + suffix);
        return volumes_.back();
    }
    std::string Agent() const { return tag_ + "-agent"; }

    // Tests fill this by position, so the order of the fields is part of its use. files is text
    // because it goes into the JSON unquoted and one case needs a number too large for int64_t.
    // The angle brackets in the default name show that it is stored as posted.
    struct Summary {
        std::string volume;
        bool incremental = false;
        int64_t scanTime = 1000;
        std::string server{};  // the fixture's agent when empty
        std::string files = "3";
        std::string name = "Vol <1>";
    };
    // Builds the JSON by joining text without escaping, so ids and names must hold no quotes or
    // backslashes. The runid of 5 stands for the agent's own number: the tests check where the
    // collector replaces it and where it is forwarded untouched.
    std::string Body(const Summary& s) const {
        return R"({"volumeID":")" + s.volume + R"(","volumeName":")" + s.name + R"(","serverName":")" +
               (s.server.empty() ? Agent() : s.server) + R"(","poolName":"pool","files":)" + s.files +
               R"(,"size":300,"notInUseSize":0,"usedSize":200,"lastScannedTime":)" +
               std::to_string(s.scanTime) + R"(,"is_incremental":)" + (s.incremental ? "true" : "false") +
               R"(,"scannerrunid":)" + run_ + R"(,"runid":5})";
    }
    // The runid of 77 is a fixed marker. The older routes are expected to replace it with the
    // stored run's id, and the whole-scan test swaps it in the text for a real one. The
    // description is derived from the status, so "failed" gives "d-failed".
    std::string Status(const std::string& volume, const std::string& status, int64_t scanTime, int64_t end,
                       const std::string& agent = "") const {
        return R"({"agentName":")" + (agent.empty() ? Agent() : agent) + R"(","volumeID":")" + volume +
               R"(","volumeName":"Vol 1","lastScannedTime":)" + std::to_string(scanTime) +
               R"(,"runid":77,"scannerrunid":)" + run_ + R"(,"startTime":100,"endTime":)" +
               std::to_string(end) + R"(,"status":")" + status + R"(","description":"d-)" + status + R"("})";
    }
    // Uses EXPECT because the fatal ASSERT macros need a function that returns void. After a body
    // that does not parse, the caller still gets a checkpoint and goes on, with the failure
    // already recorded.
    model::CheckPointEFLInfo Checkpoint(const testsupport::HttpReply& reply) {
        model::CheckPointEFLInfo cp;
        EXPECT_FALSE(json::Unmarshal(reply.body, cp)) << reply.body;
        return cp;
    }
    // runid|resid|scannerrunid|volumename|files|lastscannedtime of the volume's summaries, oldest first.
    std::string SummaryRows(const std::string& volume) {
        return RowsOf(
            "SELECT runid, resid, scannerrunid, volumename, files, lastscannedtime FROM volumeinfo WHERE "
            "volumeid=? ORDER BY runid",
            volume, 6);
    }
    // resid|runid|scannerrunid|endtime|status|description of the volume's statuses.
    std::string StatusRows(const std::string& volume) {
        return RowsOf(
            "SELECT resid, runid, scannerrunid, endtime, status, description FROM volumescansummary "
            "WHERE volumeid=? ORDER BY runid",
            volume, 6);
    }
    // Joins columns with "|" and rows with ";", so two rows of two columns read "1|2;3|4". No rows
    // give an empty string, and a failed query gives "error: ..." so that it cannot pass for an
    // empty result. The volume is the one bound parameter of the query.
    std::string RowsOf(const std::string& sql, const std::string& volume, int columns) {
        const db::Value args[] = {volume};
        auto [rows, err] = store_->Connections()->Query(sql, args);
        if (err) return "error: " + err.Text();
        std::string out;
        while (rows->Next()) {
            if (!out.empty()) out += ";";
            for (int i = 0; i < columns; ++i) out += (i ? "|" : "") + rows->Text(i).value.value_or("NULL");
        }
        return out;
    }
    // Relies on run ids growing with each new summary, which the tests check separately with
    // EXPECT_GT. The id is pasted into the SQL, so this is for ids made by Volume(), not for the
    // odd ones of the refusal cases.
    std::string NewestRun(const std::string& volume) {
        return Scalar("SELECT MAX(runid) FROM volumeinfo WHERE volumeid='" + volume + "'");
    }
    // The file table with one row, as a previous scan leaves it.
    void FilledTable(const std::string& volume) {
        // A failed ASSERT here leaves this helper but not the calling test. The single row is what
        // later tells a kept table (Count is 1) from an emptied one (Count is 0).
        ASSERT_FALSE(store_->Files().DropAndCreateFileInfoV2ByVolumeId(volume));
        const db::Value args[] = {volume};
        ASSERT_FALSE(
            store_->Connections()
                ->Exec("INSERT INTO `" + db::FileTableName(volume) +
                           "` (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, "
                           "action, size) VALUES ('F', 'P', 'f', 0, ?, 1, 1, 'Create', 1)",
                       args)
                .err);
    }
    // The wait is bounded, so fewer messages than asked for can come back. Callers that index the
    // result assert its size first.
    std::vector<testsupport::Consumed> Sent(size_t count) {
        return reader_->ReadAtLeast(count, std::chrono::seconds(20));
    }

    std::string tag_;
    std::vector<std::string> volumes_;
};

TEST_F(VolumeTest, CheckpointDecidesBetweenFullAndIncrementalScans) {
    struct Case {
        std::string name;
        std::optional<model::EpochInfo> stored;
        bool asked;
        bool incremental;
    };
    // An incremental scan takes both the agent's request and a stored epoch, active or inactive.
    // With "i-1" alone the request is granted; with "a-2" and "i-2" stored but a full scan asked,
    // the scan stays full and the epochs are still returned.
    const std::vector<Case> cases = {
        {"first summary of the volume, incremental asked", std::nullopt, true, false},
        {"active epoch stored", model::EpochInfo{"a<1>&", ""}, true, true},
        {"inactive epoch only", model::EpochInfo{"", "i-1"}, true, true},
        {"full scan asked with epochs stored", model::EpochInfo{"a-2", "i-2"}, false, false},
    };
    std::vector<uint32_t> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string v = Volume("c" + std::to_string(i));
        // Even the volume without a stored epoch gets a filled table, so an empty table afterwards
        // proves that the summary cleared it.
        FilledTable(v);
        if (c.stored) {
            ASSERT_FALSE(store_->Epochs().UpdateEpochInfo(c.stored->Active, c.stored->Inactive, v));
        }
        const auto reply = Post("/api/v2/collector/volumesummary", Body({v, c.asked}));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
        ASSERT_FALSE(reply.body.empty());
        EXPECT_EQ(reply.body.back(), '\n');
        // The stored epoch "a<1>&" must leave the server with these characters escaped, yet decode
        // to the same text below. The volume name in the database keeps its plain brackets.
        EXPECT_EQ(reply.body.find_first_of("<>&"), std::string::npos) << reply.body;
        const auto cp = Checkpoint(reply);
        EXPECT_EQ(std::to_string(cp.RunID), NewestRun(v));
        // None of these volumes has a stored status, and a missing previous status is reported as
        // "completed".
        EXPECT_EQ(cp.LastRunStatus, "completed");
        const model::EpochInfo want = c.stored.value_or(model::EpochInfo{});
        EXPECT_EQ(cp.Epoch.Active, want.Active);
        EXPECT_EQ(cp.Epoch.Inactive, want.Inactive);
        EXPECT_EQ(Count(v), c.incremental ? 1 : 0) << "a full scan starts from an empty table";
        EXPECT_EQ(SummaryRows(v),
                  std::to_string(cp.RunID) + "|" + std::to_string(resid_) + "|" + run_ + "|Vol <1>|3|1000");
        runs.push_back(cp.RunID);
    }
    // The loop below pairs message i with case i, run i and volume i. That holds because the
    // summaries are posted one after another and share one key, which keeps them in order.
    const auto sent = Sent(cases.size());
    ASSERT_EQ(sent.size(), cases.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(sent[i].key, std::optional<std::string>("volumeSummary"));
        model::VolMetadataJSON forwarded;
        ASSERT_FALSE(json::Unmarshal(sent[i].value, forwarded)) << sent[i].value;
        EXPECT_EQ(forwarded.IsIncr, cases[i].incremental);
        // A full scan is marked by leaving the field out, not by sending false, so the raw text is
        // searched as well as the parsed value.
        EXPECT_EQ(sent[i].value.find("is_incremental") != std::string::npos, cases[i].incremental);
        EXPECT_EQ(forwarded.RunID, runs[i]) << "the collector's run id, not the agent's";
        EXPECT_EQ(forwarded.VolumeID, volumes_[i]);
    }
}

TEST_F(VolumeTest, CheckpointCarriesThePreviousRunsStatus) {
    const std::string v = Volume("prev");
    const auto first = Post("/api/v2/collector/volumesummary", Body({v}));
    ASSERT_EQ(first.status, 200) << first.body;
    const auto one = Checkpoint(first);
    // The status goes straight into the store under the first summary's run id. The second summary
    // must then find it as the status of the volume's latest run.
    model::VolumeScanStatus failed;
    failed.VolumeID = v;
    failed.VolumeName = "Vol 1";
    failed.RunID = one.RunID;
    failed.ScannerRunID = static_cast<uint32_t>(std::stoul(run_));
    failed.Status = "failed";
    ASSERT_FALSE(store_->Scans().AddVolumeScanSummary(failed, resid_));

    const auto second = Post("/api/v2/collector/volumesummary", Body({v}));
    ASSERT_EQ(second.status, 200) << second.body;
    const auto two = Checkpoint(second);
    EXPECT_EQ(two.LastRunStatus, "failed");
    EXPECT_GT(two.RunID, one.RunID);

    // Both summaries are of one scanner run: the newer one is the volume's current run.
    auto [ids, err] = store_->Scans().GetRunIDsFromVolID(v);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ids.runID, two.RunID);
    EXPECT_EQ(std::to_string(ids.scannerRunID), run_);
}

TEST_F(VolumeTest, RefusedSummariesWriteAndSendNothing) {
    // Pads the id to 128 characters whatever the length of the tag: the tag, one dash, and 127
    // minus the tag's length of "x". MariaDB allows 64 characters in a table name.
    const std::string longID = tag_ + "-" + std::string(128 - tag_.size() - 1, 'x');
    struct Case {
        std::string name;
        Summary summary;
        int status;
        std::string answer;
    };
    // The cases fail for different reasons, yet the agent gets one and the same answer. The file
    // count is 2^63, one more than a signed 64-bit column holds, and it is posted as a bare
    // number. The name has 37 characters, which its column does not take.
    const std::vector<Case> cases = {
        {"unregistered agent",
         {tag_ + "-a", false, 1000, tag_ + "-nobody"},
         500,
         "Error Getting Checkpoint \n"},
        {"empty volume id", {"", false}, 500, "Error Getting Checkpoint \n"},
        {"volume id too long for a table name", {longID, false}, 500, "Error Getting Checkpoint \n"},
        {"volume id that is no table name",
         {tag_ + "-b`; DROP TABLE volumeinfo; --", false},
         500,
         "Error Getting Checkpoint \n"},
        {"file count beyond the signed column",
         {tag_ + "-c", false, 1000, "", "9223372036854775808"},
         500,
         "Error Getting Checkpoint \n"},
        {"volume name longer than its column",
         {tag_ + "-d", false, 1000, "", "3", std::string(37, 'n')},
         500,
         "Error Getting Checkpoint \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These ids do not come from Volume(), so they are recorded by hand. If a case were
        // accepted by mistake, TearDown would still clean up after it.
        volumes_.push_back(c.summary.volume);
        const auto reply = Post("/api/v2/collector/volumesummary", Body(c.summary));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.body, c.answer);
        EXPECT_EQ(SummaryRows(c.summary.volume), "");
        // No row is not enough: a refused summary must not leave a file table behind either.
        auto [exists, err] = store_->Schema().TableExists(db::FileTableName(c.summary.volume));
        EXPECT_FALSE(exists);
    }
    // Refused by the session's own mode, whatever the server's default.
    EXPECT_NE(Scalar("SELECT @@SESSION.sql_mode").find("STRICT_ALL_TABLES"), std::string::npos);
    // A body cut off in the middle is the request's fault and gets 400, unlike the failures above,
    // which get 500.
    const auto notJSON = Post("/api/v2/collector/volumesummary", "{\"volumeID\":");
    EXPECT_EQ(notJSON.status, 400);
    EXPECT_EQ(notJSON.body, "Invalid JSON \n");
    // Nothing was read from the broker before this point, so one short wait covers all the
    // refusals above.
    EXPECT_TRUE(reader_->ReadAtLeast(1, std::chrono::seconds(2)).empty());
}

TEST_F(VolumeTest, FailedForwardKeepsTheRows) {
    const std::string a = Volume("a"), b = Volume("b"), c = Volume("c");
    const std::string skip =
        R"({"volmetadata":)" + Body({c}) + R"(,"volscanstatus":)" + Status(c, "skipped", 0, 0) + "}";
    // Closing the producer before the first post makes each forward fail while the database keeps
    // working.
    producer_->Close();
    struct Step {
        std::string path, body;
        int status;
    };
    // The order matters: both statuses of b find their run through the summary posted for it with
    // scan time 2000. The newer routes answer 500 for a failed forward and the older ones 400,
    // with the same text.
    const std::vector<Step> steps = {
        {"/api/v2/collector/volumesummary", Body({a}), 500},
        {"/api/v1/collector/volumesummary", Body({b, false, 2000}), 400},
        {"/api/v1/collector/volstatus", Status(b, "running", 2000, 0), 400},
        {"/api/v1/collector/updatestatus", Status(b, "completed", 2000, 5), 400},
        {"/api/v2/collector/skipvolume", skip, 500},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.path);
        const auto reply = Post(s.path, s.body);
        EXPECT_EQ(reply.status, s.status);
        EXPECT_EQ(reply.body, "Error while sending volume summary to aggregator\n");
    }
    // Exactly one row each: the failed forward neither undoes the insert nor repeats it.
    for (const auto& v : {a, b, c})
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM volumeinfo WHERE volumeid='" + v + "'"), "1");
    // Both status requests for b were answered with an error, yet the insert and then the update
    // took effect, which leaves "completed".
    EXPECT_EQ(Scalar("SELECT status FROM volumescansummary WHERE volumeid='" + b + "'"), "completed");
    EXPECT_EQ(Scalar("SELECT status FROM volumescansummary WHERE volumeid='" + c + "'"), "skipped");
}

TEST_F(VolumeTest, OlderSummariesShareARunByScanTime) {
    const std::string a = Volume("a"), b = Volume("b"), c = Volume("c");
    const std::string before =
        Scalar("SELECT COUNT(*) FROM runhistory WHERE resid=" + std::to_string(resid_));
    // The scan times 5000, 5000 and 6000 must give two runs: the first summary opens one, the
    // second joins it, and the third opens another. The bodies also carry the fixture's run_ and
    // ask for an incremental scan, and the older route follows neither.
    for (const auto& [v, t] : std::vector<std::pair<std::string, int64_t>>{{a, 5000}, {b, 5000}, {c, 6000}}) {
        const auto reply = Post("/api/v1/collector/volumesummary", Body({v, true, t}));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, "");
    }
    const std::string runA = Scalar("SELECT scannerrunid FROM volumeinfo WHERE volumeid='" + a + "'");
    const std::string runC = Scalar("SELECT scannerrunid FROM volumeinfo WHERE volumeid='" + c + "'");
    EXPECT_EQ(Scalar("SELECT scannerrunid FROM volumeinfo WHERE volumeid='" + b + "'"), runA);
    EXPECT_NE(runA, runC);
    EXPECT_NE(runA, run_) << "a new scan time starts a run of its own";
    EXPECT_EQ(std::stoi(Scalar("SELECT COUNT(*) FROM runhistory WHERE resid=" + std::to_string(resid_))),
              std::stoi(before) + 2);
    EXPECT_EQ(
        Scalar("SELECT CONCAT(status, '|', runsource, '|', stopsource) FROM runhistory WHERE scannerrunid=" +
               runC),
        "running|scheduler|none");
    const auto sent = Sent(3);
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].key, std::optional<std::string>("volumeSummary"));
        EXPECT_EQ(sent[i].value.find("is_incremental"), std::string::npos) << "never incremental";
        model::VolMetadataJSON forwarded;
        ASSERT_FALSE(json::Unmarshal(sent[i].value, forwarded));
        // The forwarded message carries the ids the collector assigned, not the 5 and run_ that
        // were posted.
        EXPECT_EQ(std::to_string(forwarded.RunID), NewestRun(volumes_[i]));
        EXPECT_EQ(std::to_string(forwarded.ScannerRunId), i < 2 ? runA : runC);
    }

    // Scan time 5000 already has a run, so it is the unknown agent alone that gets this summary
    // refused. Volume("d") is added to volumes_ after the loop above has used its indexes, and
    // back() refers to it below.
    const auto unknown =
        Post("/api/v1/collector/volumesummary", Body({Volume("d"), false, 5000, tag_ + "-nobody"}));
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "Error while inserting volumesummary and getting scannerrunid\n");
    EXPECT_EQ(SummaryRows(volumes_.back()), "");
}

TEST_F(VolumeTest, OlderStatusRoutesFindTheRunFromTheScanTime) {
    const std::string v = Volume("a");
    ASSERT_EQ(Post("/api/v1/collector/volumesummary", Body({v, false, 7000})).status, 200);
    const std::string runID = NewestRun(v);
    const std::string scanRun = Scalar("SELECT scannerrunid FROM volumeinfo WHERE volumeid='" + v + "'");
    const std::string prefix = std::to_string(resid_) + "|" + runID + "|" + scanRun + "|";
    // Reads the scanner run's own history row. It must follow the volume's status on insert and on
    // update alike.
    auto history = [&] {
        return Scalar(
            "SELECT CONCAT(endtime, '|', status, '|', description) FROM runhistory WHERE scannerrunid=" +
            scanRun);
    };

    const auto inserted = Post("/api/v1/collector/volstatus", Status(v, "running", 7000, 0));
    ASSERT_EQ(inserted.status, 200) << inserted.body;
    EXPECT_EQ(StatusRows(v), prefix + "0|running|d-running");
    EXPECT_EQ(history(), "0|running|d-running");

    // The update is posted under the name "anyone" and must still reach the row stored under the
    // fixture's agent, whereas the insert route refuses an unknown agent below.
    const auto updated = Post("/api/v1/collector/updatestatus", Status(v, "completed", 7000, 50, "anyone"));
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(StatusRows(v), prefix + "50|completed|d-completed");
    EXPECT_EQ(history(), "50|completed|d-completed");

    const auto sent = Sent(3);  // the summary, then the two statuses
    ASSERT_EQ(sent.size(), 3u);
    // Starts at 1 to pass over the summary. The posted bodies said runid 77, so the stored ids
    // show that the collector filled them in.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(sent[i].key, std::optional<std::string>("status"));
        model::VolumeScanStatus forwarded;
        ASSERT_FALSE(json::Unmarshal(sent[i].value, forwarded));
        EXPECT_EQ(std::to_string(forwarded.RunID), runID) << "completed by the collector";
        EXPECT_EQ(std::to_string(forwarded.ScannerRunID), scanRun);
    }

    struct Refused {
        std::string name, path, body;
    };
    // Scan time 7001 misses the stored 7000 by one, so the match has to be exact. The last case
    // uses the right time and fails on the agent's name.
    for (const auto& r : std::vector<Refused>{
             {"no summary with that scan time", "/api/v1/collector/volstatus", Status(v, "running", 7001, 0)},
             {"update without a summary", "/api/v1/collector/updatestatus", Status(v, "failed", 7001, 0)},
             {"unknown agent", "/api/v1/collector/volstatus",
              Status(v, "running", 7000, 0, tag_ + "-nobody")},
         }) {
        SCOPED_TRACE(r.name);
        const auto reply = Post(r.path, r.body);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "Database error \n");
    }
    // The refused requests must leave the earlier row as it was and add none.
    EXPECT_EQ(StatusRows(v), prefix + "50|completed|d-completed");
}

TEST_F(VolumeTest, SkippedVolumeWritesBothRowsOrNeither) {
    // The two halves name different agents on purpose: the status always says "someone-else", so a
    // row stored under resid_ proves that the summary's server name decides. An empty server means
    // the fixture's agent.
    auto skip = [&](const std::string& v, const std::string& server, const std::string& status) {
        Summary s{v};
        s.server = server;
        return R"({"volmetadata":)" + Body(s) + R"(,"volscanstatus":)" +
               Status(v, status, 0, 9, tag_ + "-someone-else") + "}";
    };
    const std::string v = Volume("skip");
    const std::string body = skip(v, "", "skipped");
    const auto reply = Post("/api/v2/collector/skipvolume", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    const std::string runID = NewestRun(v);
    EXPECT_EQ(StatusRows(v), std::to_string(resid_) + "|" + runID + "|" + run_ + "|9|skipped|d-skipped")
        << "stored under the summary's agent with the new run id";
    auto [exists, err] = store_->Schema().TableExists(db::FileTableName(v));
    EXPECT_FALSE(exists) << "the file table is left alone";

    const auto sent = Sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].key, std::optional<std::string>("volumeSummary"));
    model::VolMetadataJSON forwarded;
    ASSERT_FALSE(json::Unmarshal(sent[0].value, forwarded));
    // The row got a new run id, but the message still holds the 5 from the request, unlike the one
    // sent for an ordinary v2 summary.
    EXPECT_EQ(forwarded.RunID, 5u) << "the summary as posted";
    EXPECT_EQ(forwarded.VolumeID, v);

    struct Refused {
        std::string name, volume, server, status;
    };
    // In the second case the summary is valid and the 256-character status is what fails. The
    // missing summary row therefore shows that the two are written together or not at all.
    for (const auto& r : std::vector<Refused>{
             {"unregistered agent", Volume("nobody"), tag_ + "-nobody", "skipped"},
             {"status the table cannot hold", Volume("long"), "", std::string(256, 's')},
         }) {
        SCOPED_TRACE(r.name);
        const auto refused = Post("/api/v2/collector/skipvolume", skip(r.volume, r.server, r.status));
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, "Could not skip volume \n");
        EXPECT_EQ(SummaryRows(r.volume), "");
        EXPECT_EQ(StatusRows(r.volume), "");
    }
    // The one message of the accepted skip has been read above, so anything arriving now would
    // come from a refused one.
    EXPECT_TRUE(reader_->ReadAtLeast(1, std::chrono::seconds(2)).empty());
}

// A whole scan as an agent makes it: the first summary (full), its chunk, the statuses, the
// epoch, and the next summary, which is incremental and keeps the table.
TEST_F(VolumeTest, WholeScanThenAnIncrementalOne) {
    const std::string v = Volume("scan");
    // Incremental is asked for, but no epoch is stored yet, so the table starts out empty.
    const auto first = Post("/api/v2/collector/volumesummary", Body({v, true}));
    ASSERT_EQ(first.status, 200) << first.body;
    const auto one = Checkpoint(first);
    EXPECT_EQ(Count(v), 0);

    const std::string file = R"({"fileid":"F1","parentid":"P0","volid":")" + v + R"(","runid":)" +
                             std::to_string(one.RunID) + R"(,"scannerrunid":)" + run_ +
                             R"(,"fileName":"f1","old_name":"","isDir":false,"size":10,"action":"Create"})";
    const std::string chunk = R"({"isinc":false,"runID":)" + std::to_string(one.RunID) + R"(,"volumeID":")" +
                              v + R"(","chunkNo":1,"files":[)" + file + "]}";
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", chunk).status, 200);
    std::string running = Status(v, "running", 1000, 0);
    // Replaces the 10 characters of "runid":77, quotes included, with the id from the checkpoint.
    // The leading quote keeps the search from matching inside scannerrunid. Unlike the older
    // routes, this one is given the real run id by the agent.
    running.replace(running.find("\"runid\":77"), 10, "\"runid\":" + std::to_string(one.RunID));
    ASSERT_EQ(Post("/api/v2/collector/volstatus", running).status, 200);
    const std::string epoch = R"({"volid":")" + v + R"(","epoch":{"active":"e-1","inactive":""}})";
    ASSERT_EQ(Post("/api/v2/collector/setepoch", epoch).status, 200);
    std::string done = Status(v, "completed", 1000, 60);
    done.replace(done.find("\"runid\":77"), 10, "\"runid\":" + std::to_string(one.RunID));
    ASSERT_EQ(Post("/api/v2/collector/updatestatus", done).status, 200);

    // The same request as the first apart from its scan time. What has changed is the epoch "e-1"
    // stored in between, and that makes this scan incremental.
    const auto second = Post("/api/v2/collector/volumesummary", Body({v, true, 2000}));
    ASSERT_EQ(second.status, 200) << second.body;
    const auto two = Checkpoint(second);
    EXPECT_GT(two.RunID, one.RunID);
    EXPECT_EQ(two.LastRunStatus, "completed");
    EXPECT_EQ(two.Epoch.Active, "e-1");
    EXPECT_EQ(Count(v), 1) << "an incremental scan keeps the table";
    EXPECT_EQ(StatusRows(v), std::to_string(resid_) + "|" + std::to_string(one.RunID) + "|" + run_ +
                                 "|60|completed|d-completed");

    // Keys go to partitions of their own: the order holds within a key.
    const auto sent = Sent(6);
    // Six posts were accepted, so six messages are due, but only those of one key can be compared
    // in order. They are therefore sorted by key first.
    std::map<std::string, std::vector<std::string>> byKey;
    for (const auto& m : sent) byKey[m.key.value_or("none")].push_back(m.value);
    EXPECT_EQ(byKey["fileInfo"].size(), 1u);
    // Compared as whole strings: the epoch and both statuses must be forwarded exactly as they
    // were posted.
    EXPECT_EQ(byKey["epoch"], std::vector<std::string>{epoch});
    EXPECT_EQ(byKey["status"], (std::vector<std::string>{running, done}));
    ASSERT_EQ(byKey["volumeSummary"].size(), 2u);
    model::VolMetadataJSON last;
    ASSERT_FALSE(json::Unmarshal(byKey["volumeSummary"][1], last));
    EXPECT_EQ(last.RunID, two.RunID);
    EXPECT_TRUE(last.IsIncr);
}

// A full scan's summary posted at once after an incremental chunk still being applied: the chunk is
// applied to the old table first (its deletes find their rows and are forwarded), then the table is
// emptied, and the re-scan's chunks rebuild it from nothing.
TEST_F(VolumeTest, AResetTakesItsTurnAfterTheChunksAnsweredBeforeIt) {
    const std::string v = Volume("race");
    ASSERT_EQ(Post("/api/v2/collector/volumesummary", Body({v})).status, 200);
    constexpr int kFiles = 400;
    // Deletes are posted with an empty file id, so the row has to be found by parent and name.
    // That works only while the old table still has its rows.
    auto file = [&](const std::string& action, const std::string& id, const std::string& name) {
        return R"({"fileid":")" + id + R"(","parentid":"P0","old_parentid":"P0","volid":")" + v +
               R"(","runid":1,"scannerrunid":1,"fileName":")" + name +
               R"(","old_name":"","isDir":false,"size":1,"action":")" + action + R"("})";
    };
    auto chunk = [&](bool inc, int no, const std::string& files) {
        return R"({"isinc":)" + std::string(inc ? "true" : "false") + R"(,"runID":1,"volumeID":")" + v +
               R"(","chunkNo":)" + std::to_string(no) + R"(,"files":[)" + files + "]}";
    };
    // Files F0 to F399 are created and then deleted, and G0 to G39 make up the re-scan. The
    // different names keep leftovers of the old table apart from the new rows.
    std::string creates;
    std::string deletes;
    std::string rescan;
    for (int i = 0; i < kFiles; ++i) {
        const std::string sep = i ? "," : "";
        creates += sep + file("Create", "F" + std::to_string(i), "f" + std::to_string(i));
        deletes += sep + file("Delete", "", "f" + std::to_string(i));
        if (i < 40) rescan += sep + file("Create", "G" + std::to_string(i), "g" + std::to_string(i));
    }
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", chunk(false, 1, creates)).status, 200);
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", chunk(true, 2, deletes)).status, 200);
    // Posted without waiting for the deletes to be applied, which is the overlap this test is
    // about.
    ASSERT_EQ(Post("/api/v2/collector/volumesummary", Body({v, false, 2000})).status, 200);
    EXPECT_EQ(Count(v), 0) << "emptied before the answer";
    // The re-scan starts again at chunk number 1, already used before the reset, and must be
    // applied all the same.
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", chunk(false, 1, rescan)).status, 200);

    std::vector<model::FilesBulkDataJSON> chunks;
    // Keeps the file chunks and drops messages with other keys. Within their key they stay in
    // order, so chunks[1] is the one with the deletes.
    for (const auto& m : Sent(6)) {
        model::FilesBulkDataJSON c;
        if (m.key == std::optional<std::string>("fileInfo") && !json::Unmarshal(m.value, c))
            chunks.push_back(c);
    }
    ASSERT_EQ(chunks.size(), 3u);
    size_t reported = 0;
    // The first 400 entries are the deletes as posted, and those after them were added when the
    // deletes found their rows. Had the table been emptied first, nothing would follow and
    // reported would stay 0.
    for (size_t i = kFiles; i < chunks[1].Files.size(); ++i)
        reported += chunks[1].Files[i].Action == "Delete";
    EXPECT_EQ(reported, static_cast<size_t>(kFiles)) << "the deletes were applied to the old table";
    // Leftover F rows would push the count above 40, and a reset that came too late would leave
    // fewer.
    EXPECT_EQ(Count(v), 40) << "the re-scan alone";
}

}  // namespace
