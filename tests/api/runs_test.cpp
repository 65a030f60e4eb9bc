// The run routes through the real server: an agent's report of its run's end, the status of one
// run, and the newest run of every agent. Rows are read back from MariaDB.

#include "api/runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/ingest_fixture.h"
#include "model/records.h"

namespace {

using apitest::IngestTest;
using testsupport::RandomHex;

// Checks the run routes by writing rows, calling a route over HTTP and comparing the exact answer
// or the row it left. SetUp gives each test an agent whose name starts with a fresh random tag, so
// its rows can be told from others in a shared database. Reports go out through the fixture's
// Post, reads through Read with an administrator's token. Request bodies and queries are built
// from tag_ and the fixture's run_ and resid_, so they can be made only after SetUp.
class RunRoutesTest : public IngestTest {
  protected:
    void SetUp() override {
        IngestTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be checked again
        // here before an agent is added.
        if (IsSkipped()) return;
        tag_ = "rr" + RandomHex(8);
        AddAgentWithRun(tag_);
    }
    // The read routes belong to administrators.
    testsupport::HttpReply Read(const std::string& path, const std::string& body) {
        testsupport::HttpConnection conn(port_);
        return conn.Request(
            "POST", path, body,
            {{"Authorization", "Bearer " + testsupport::HS256(testsupport::Claims("uauth", "readadmin"))}});
    }
    // CONCAT_WS drops NULL arguments, which would shift the fields after a null description;
    // IFNULL keeps its place with the word NULL.
    std::string RunRow(const std::string& run) {
        return Scalar(
            "SELECT CONCAT_WS('|', status, IFNULL(description, 'NULL'), endtime, lastupdatedtime) "
            "FROM runhistory WHERE scannerrunid=" +
            run);
    }
    std::string tag_;
};

TEST_F(RunRoutesTest, AgentReportEndsTheRunAlone) {
    model::VolumeScanStatus volume;
    volume.VolumeID = tag_ + "-v";
    volume.VolumeName = "v";
    volume.ScannerRunID = static_cast<uint32_t>(std::stoul(run_));
    volume.Status = "running";
    volume.Description = "scanning";
    ASSERT_FALSE(store_->Scans().AddVolumeScanSummary(volume, resid_));

    const auto reply = Post(
        "/api/v2/collector/updatescannerrun",
        R"({"scannerrunID":)" + run_ + R"(,"endtime":500,"status":"completed","description":"a <b> & c"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // The heartbeat (1) is the job manager's; the volume statuses are the agent's to report.
    EXPECT_EQ(RunRow(run_), "completed|a <b> & c|500|1");
    EXPECT_EQ(Scalar("SELECT status FROM volumescansummary WHERE volumeid='" + volume.VolumeID + "'"),
              "running");

    const auto status = Read("/api/v1/collector/getscannerrunstatus", R"({"scannerrunID":)" + run_ + "}");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(
        status.body,
        R"({"agentName":")" + tag_ +
            R"(-agent","starttime":1,"endtime":500,"status":"completed","description":"a \u003cb\u003e \u0026 c"})"
            "\n");

    const auto bad = Post("/api/v2/collector/updatescannerrun", R"({"scannerrunID":"x"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid JSON \n");
}

TEST_F(RunRoutesTest, StatusOfRunsWithoutDescriptionOrRow) {
    // The missing run is 4294967295, the largest 32-bit id: it still decodes, and the answer is
    // 200 with zero values, not an error. A null description also reads as an empty string.
    const struct {
        std::string name;
        std::string run;
        std::string body;
    } cases[] = {
        {"running run, description still null", run_,
         R"({"agentName":")" + tag_ +
             R"(-agent","starttime":1,"endtime":1,"status":"running","description":""})"},
        {"no such run", "4294967295",
         R"({"agentName":"","starttime":0,"endtime":0,"status":"","description":""})"},
    };
    for (const auto& c : cases) {
        const auto reply = Read("/api/v1/collector/getscannerrunstatus", R"({"scannerrunID":)" + c.run + "}");
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.body, c.body + "\n") << c.name;
    }
    const auto bad = Read("/api/v1/collector/getscannerrunstatus", "{");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid JSON \n");
}

TEST_F(RunRoutesTest, AllAgentsWithTheirNewestRun) {
    // A second, newer run of the fixture's agent, and an agent that never ran.
    const db::Value args[] = {int64_t{resid_}};
    ASSERT_FALSE(
        store_->Connections()
            ->Exec("INSERT INTO runhistory(resid, starttime, endtime, lastupdatedtime, status, description, "
                   "runsource, stopsource) VALUES (?, 7, 9, 9, 'failed', 'why', 'manual', 'none')",
                   args)
            .err);
    model::ServerMetadataJSON idle;
    idle.Name = tag_ + "-idle";
    idle.FDN = idle.Name;
    idle.Host = idle.Name + ".example";
    ASSERT_FALSE(store_->Agents().AddAgent(idle).err);

    const auto reply = Read("/api/v1/collector/getallagentscantatus", "");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=utf-8");
    ASSERT_TRUE(reply.body.ends_with("\n"));
    json::Slice<model::ScannerRunStatusResp> all;
    ASSERT_FALSE(json::Unmarshal(reply.body, all)) << reply.body;
    std::vector<std::string> ours;
    for (const auto& a : all) {
        if (a.AgentName.starts_with(tag_)) ours.push_back(json::Marshal(a));
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{
                        R"({"agentName":")" + tag_ +
                            R"(-agent","starttime":7,"endtime":9,"status":"failed","description":"why"})",
                        R"({"agentName":")" + tag_ +
                            R"(-idle.example","starttime":0,"endtime":0,"status":"","description":""})",
                    }));
}

}  // namespace
