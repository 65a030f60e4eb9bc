// The chunk routes through the real server with real tokens: each chunk applied to MariaDB and
// forwarded to the local broker, read back with a consumer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "api/http_rest.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "json/json.h"
#include "logging/logging.h"
#include "mq/producer.h"
#include "support/env.h"
#include "support/http_client.h"
#include "support/kafka.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/tokens.h"
#include "tokencheck/tokencheck.h"

namespace {

using testsupport::RandomHex;

class IngestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* brokers = std::getenv("KAFKA_URI");
        if (brokers == nullptr || std::getenv("DB_URI") == nullptr) GTEST_SKIP() << "start the local stack";
        tokencheck::SetKeySource([] { return testsupport::kTokenKey; });
        crypto::SetConfigSourceForTesting(crypto::ConfigSource{
            [](std::string_view) -> errs::Result<std::string> {
                return {"", {}};
            },
            [](std::string_view, std::string_view) -> errs::Error { return {}; }, nullptr});
        ASSERT_FALSE(db::Instance().Init());
        auto [producer, err] = mq::Producer::Connect({brokers, false}, {});
        ASSERT_FALSE(err) << err.Text();
        producer_ = std::move(producer);
        reader_ = std::make_unique<testsupport::TopicReader>(brokers, mq::kInsightsTopic);

        setenv("COLLECTOR_PORT", "0", 1);
        setenv("COLLECTOR_THREADS", "1", 1);  // one worker: chunks are applied in arrival order
        cal_ = cal::NewCAL();
        server_ = std::make_shared<api::HTTPRest>(cal_);
        ASSERT_FALSE(server_->Do(producer_.get()));
        server_->WaitReady();
        port_ = server_->Port();

        volume_ = "ingest-" + RandomHex(8);
        ASSERT_FALSE(db::Instance().DropAndCreateFileInfoV2ByVolumeId(volume_));
    }
    void TearDown() override {
        if (server_) server_->StopServing();
        if (cal_) cal_->Stop();
        if (producer_) producer_->Close();
        if (!volume_.empty()) db::Instance().DropFileInfoByVolumeId(db::FileTableName(volume_));
        for (const auto& sql : cleanup_) db::Instance().db->Exec(sql);
        crypto::ResetForTesting();
        tokencheck::SetKeySource(nullptr);
    }

    testsupport::HttpReply Post(const std::string& path, const std::string& body) {
        testsupport::HttpConnection conn(port_);
        return conn.Request(
            "POST", path, body,
            {{"Authorization", "Bearer " + testsupport::HS256(testsupport::Claims("sauth", "server"))}});
    }
    static std::string Chunk(const std::string& volume, const std::string& files, bool inc = false) {
        return R"({"isinc":)" + std::string(inc ? "true" : "false") + R"(,"runID":99,"volumeID":")" + volume +
               R"(","chunkNo":1,"files":[)" + files + "]}";
    }
    static std::string File(const std::string& action, const std::string& id, const std::string& parent,
                            const std::string& name, bool dir = false) {
        return R"({"fileid":")" + id + R"(","parentid":")" + parent +
               R"(","volid":"x","runid":1,"scannerrunid":2,)" + R"("fileName":")" + name +
               R"(","old_name":"","isDir":)" + (dir ? "true" : "false") + R"(,"size":10,"action":")" +
               action + R"("})";
    }
    // The chunks forwarded, decoded; checks they all carry the key "fileInfo".
    std::vector<model::FilesBulkDataJSON> Forwarded(size_t count) {
        std::vector<model::FilesBulkDataJSON> out;
        for (const auto& m : reader_->ReadAtLeast(count, std::chrono::seconds(20))) {
            EXPECT_EQ(m.key, std::optional<std::string>("fileInfo"));
            model::FilesBulkDataJSON chunk;
            EXPECT_FALSE(json::Unmarshal(m.value, chunk)) << m.value;
            out.push_back(std::move(chunk));
        }
        return out;
    }
    int64_t Count(const std::string& volume) {
        auto [rows, err] =
            db::Instance().db->Query("SELECT COUNT(*) FROM `" + db::FileTableName(volume) + "`");
        if (err || !rows->Next()) return -1;
        return std::stoll(*rows->Text(0).value);
    }
    std::string Log() { return log_.Text(); }

    testsupport::LogCapture log_;  // first: the last to go
    std::unique_ptr<mq::Producer> producer_;
    std::unique_ptr<testsupport::TopicReader> reader_;
    std::shared_ptr<cal::CAL> cal_;
    std::shared_ptr<api::HTTPRest> server_;
    uint16_t port_ = 0;
    std::string volume_;
    std::vector<std::string> cleanup_;
    testsupport::SavedEnv env_{{"COLLECTOR_PORT", "COLLECTOR_THREADS"}};
};

TEST_F(IngestTest, V2ChunkIsAppliedThenForwardedWithItsDeletes) {
    const auto created =
        Post("/api/v2/collector/detaileddata",
             Chunk(volume_, File("Create", "D", "P0", "d", true) + "," + File("Create", "F1", "D", "f1") +
                                "," + File("Create", "F2", "D", "f2")));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, "");
    auto first = Forwarded(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].VolID, volume_);
    EXPECT_EQ(first[0].RunID, 99u);
    ASSERT_EQ(first[0].Files.size(), 3u);
    EXPECT_EQ(first[0].Files[1].FileID, "F1");
    EXPECT_EQ(Count(volume_), 3) << "forwarded only after it was applied";

    // Deleting the directory forwards the record received and one "Delete" per row removed.
    std::string del = File("Delete", "", "", "d");
    del.insert(1, R"("old_parentid":"P0",)");
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", Chunk(volume_, del)).status, 200);
    auto second = Forwarded(1);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(second[0].Files.size(), 4u);
    std::set<std::string> deleted;
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(second[0].Files[i].Action, "Delete");
        deleted.insert(second[0].Files[i].FileID);
    }
    EXPECT_EQ(deleted, (std::set<std::string>{"D", "F1", "F2"}));
    EXPECT_EQ(Count(volume_), 0);
}

TEST_F(IngestTest, V1ChunkGetsFreshIdsAndTheVolumesNewestRun) {
    db::SqlDb& store = db::Instance();
    const std::string agent = "ingest-agent-" + RandomHex(6);
    auto [resid, e1] = store.InsertWrapperQuery(
        "INSERT INTO scanner_agents (name, host, port, isserver, iscluster, fdn, schedule) VALUES (?, 'h', "
        "'1', 0, "
        "0, 'f', '{}')",
        {agent});
    ASSERT_FALSE(e1);
    cleanup_ = {"DELETE FROM volumeinfo WHERE resid = " + std::to_string(resid),
                "DELETE FROM runhistory WHERE resid = " + std::to_string(resid),
                "DELETE FROM scanner_agents WHERE resid = " + std::to_string(resid)};
    int64_t runID = 0;
    int64_t scannerRunID = 0;
    for (int scan = 0; scan < 2; ++scan) {  // the newer scan's row is the one that counts
        auto [run, e2] = store.InsertWrapperQuery(
            "INSERT INTO runhistory (incrementalscan, resid, starttime, endtime, lastupdatedtime, status, "
            "runsource, "
            "stopsource) VALUES (0, ?, 1, 0, 1, 'running', 'user', '')",
            {resid});
        ASSERT_FALSE(e2);
        auto [vi, e3] = store.InsertWrapperQuery(
            "INSERT INTO volumeinfo (resid, scannerrunid, volumeid, volumename, poolname, files, size, "
            "notinusesize, "
            "usedsize, lastscannedtime) VALUES (?, ?, ?, 'v', 'p', 0, 0, 0, 0, 1)",
            {resid, run, volume_});
        ASSERT_FALSE(e3);
        runID = vi;
        scannerRunID = run;
    }
    const std::string files = File("Create", "given1", "given0", "a") + "," +
                              File("Create", "given2", "given0", "b") + "," +
                              File("Create", "given3", "given0", "c");
    ASSERT_EQ(Post("/api/v1/collector/detaileddata", Chunk(volume_, files)).status, 200);
    auto got = Forwarded(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RunID, 99u) << "the chunk's own run id is forwarded unchanged";
    ASSERT_EQ(got[0].Files.size(), 3u);
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (const auto& f : got[0].Files) {
        EXPECT_TRUE(std::regex_match(f.FileID, uuid4)) << f.FileID;
        EXPECT_TRUE(std::regex_match(f.ParentID, uuid4)) << f.ParentID;
        ids.insert(f.FileID);
        ids.insert(f.ParentID);
        EXPECT_EQ(f.RunID, runID);
        EXPECT_EQ(f.LastFullRunID, runID);
        EXPECT_EQ(f.ScannerRunID, scannerRunID);
        EXPECT_EQ(f.VolumeID, volume_);
    }
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(Count(volume_), 3);
}

TEST_F(IngestTest, RefusedAndFailedChunksForwardNothing) {
    // A number given as text: refused, nothing queued.
    const auto bad = Post("/api/v2/collector/detaileddata", R"({"isinc":false,"runID":1,"volumeID":")" +
                                                                volume_ + R"(","chunkNo":"1","files":[]})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid JSON \n");
    EXPECT_EQ(bad.Header("content-type"), "text/plain; charset=utf-8");
    // Accepted but failing on the worker: a volume without a table, and a v1 chunk for a volume
    // without a summary. Neither is forwarded.
    const std::string missing = "ingest-missing-" + RandomHex(8);
    EXPECT_EQ(Post("/api/v2/collector/detaileddata", Chunk(missing, File("Create", "X", "P0", "x"))).status,
              200);
    EXPECT_EQ(Post("/api/v1/collector/detaileddata", Chunk(missing, File("Create", "X", "P0", "x"))).status,
              200);
    // With one worker the chunks run in order: the first one forwarded must be this last one.
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", Chunk(volume_, File("Create", "OK", "P0", "ok"))).status,
              200);
    const auto got = Forwarded(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Files.size(), 1u);
    EXPECT_EQ(got[0].Files[0].FileID, "OK");
    EXPECT_TRUE(reader_->ReadAtLeast(1, std::chrono::milliseconds(500)).empty());

    // A pool that has stopped takes no chunk, and the agent is told so.
    cal_->Stop();
    const auto refused =
        Post("/api/v2/collector/detaileddata", Chunk(volume_, File("Create", "Late", "P0", "l")));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "Service is shutting down, chunk not accepted \n");
    const std::string log = Log();
    EXPECT_NE(log.find("Error while trying to parse JSON . Invalid JSON "), std::string::npos);
    EXPECT_NE(log.find("ErrDBUpdateFailed"), std::string::npos);
    EXPECT_NE(log.find("getting runid and scannerrunid for current run failed for vol " + missing),
              std::string::npos);
}

}  // namespace
