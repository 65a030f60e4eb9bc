#pragma once
// The collector's REST server on the local stack, as the chunk, status and volume tests use it:
// MariaDB for the store, the local broker for the forwards (read back with a consumer), and real
// tokens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/http_rest.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "mq/producer.h"
#include "support/http_client.h"
#include "support/kafka.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "support/random.h"
#include "support/temp_dir.h"
#include "support/tokens.h"

namespace apitest {

using testsupport::RandomHex;

class IngestTest : public ::testing::Test {
  protected:
    IngestTest() = default;
    // The level the logger reads as if from the store; without one it logs at debug.
    explicit IngestTest(std::string logLevel) : log_(std::move(logLevel)) {}

    void SetUp() override {
        const char* brokers = std::getenv("KAFKA_URI");
        if (brokers == nullptr || std::getenv("DB_URI") == nullptr) GTEST_SKIP() << "start the local stack";
        config::Settings settings = config::Load(config::ProcessEnv()).settings;
        settings.db.logChunkFiles = LogChunkFiles();
        keys_ = std::make_unique<crypto::Keys>(settings.keys, params_, params_.ServerKeys());
        store_ = std::make_unique<db::SqlDb>();
        ASSERT_FALSE(store_->Init(*keys_, settings.db));
        auto [producer, err] = mq::Producer::Connect({brokers, false}, ProducerOptions());
        ASSERT_FALSE(err) << err.Text();
        producer_ = std::move(producer);
        reader_ = std::make_unique<testsupport::TopicReader>(brokers, mq::kInsightsTopic);

        // One worker: chunks are applied in arrival order.
        config::PoolSettings pool{1, std::chrono::seconds(0)};
        pool.journalDir = JournalDir();
        pool.journalMaxBytes = JournalMaxBytes();
        auto [c, calErr] = cal::NewCAL(pool, producer_.get(), store_.get(), &metrics_);
        ASSERT_FALSE(calErr) << calErr.Text();
        cal_ = std::move(c);
        config::RestSettings rest;
        rest.port = 0;
        rest.handlerThreads = 4;
        rest.maxChunkRecords = Limits().maxRecords;
        rest.logChunkFiles = LogChunkFiles();
        api::Context context{cal_, [] { return testsupport::kTokenKey; }, rest, metrics_};
        context.services = Services();
        if (HasFailure()) return;
        context.standIn = [](const api::RouteSpec&) { return std::make_shared<NotServedHere>(); };
        server_ = std::make_shared<api::HTTPRest>(std::move(context));
        ASSERT_FALSE(server_->Do());
        server_->WaitReady();
        port_ = server_->Port();

        volume_ = "ingest-" + RandomHex(8);
        ASSERT_FALSE(store_->Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
    }
    void TearDown() override {
        if (server_) server_->StopServing();
        if (cal_) cal_->Stop();
        if (producer_) producer_->Close();
        if (store_ && store_->Connections()) {
            if (!volume_.empty()) {
                store_->Files().DropFileInfoByVolumeId(db::FileTableName(volume_));
                const db::Value volume[] = {volume_};
                store_->Connections()->Exec("DELETE FROM appliedchunks WHERE volumeid = ?", volume);
            }
            for (const auto& sql : cleanup_) store_->Connections()->Exec(sql);
            store_->ShutDown();
        }
    }

    virtual api::ChunkLimits Limits() const { return {}; }
    // COLLECTOR_LOG_CHUNK_FILES, for the routes and the store alike.
    virtual bool LogChunkFiles() const { return true; }
    virtual uint64_t JournalMaxBytes() const { return config::PoolSettings{}.journalMaxBytes; }
    virtual std::filesystem::path JournalDir() const { return journal_.Path(); }
    // The service objects a test's routes need, made once the store exists and before the server.
    // The rows of the others answer 501.
    virtual api::Services Services() { return {}; }
    struct NotServedHere : rest::RestHandler {
        errs::Error ServeHTTP(rest::ResponseWriter& w, rest::Request& /*r*/) override {
            w.WriteHeader(501);
            return {};
        }
    };
    virtual mq::ProducerOptions ProducerOptions() const { return {}; }

    testsupport::HttpReply Post(const std::string& path, const std::string& body) {
        return PostAs("server", path, body);
    }
    testsupport::HttpReply PostAs(const std::string& role, const std::string& path, const std::string& body) {
        testsupport::HttpConnection conn(port_);
        return conn.Request(
            "POST", path, body,
            {{"Authorization", "Bearer " + testsupport::HS256(testsupport::Claims("sauth", role))}});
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
    // Posts the chunk of `records` records, which must be answered 200, applied and forwarded whole.
    void ExpectTakenWhole(const std::string& volume, const std::string& body, size_t records) {
        const auto reply = Post("/api/v2/collector/detaileddata", body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto forwarded = Forwarded(1);
        ASSERT_EQ(forwarded.size(), 1u);
        EXPECT_EQ(forwarded[0].Files.size(), records);
        EXPECT_EQ(Count(volume), static_cast<int64_t>(records));
    }
    int64_t Count(const std::string& volume) {
        auto [rows, err] =
            store_->Connections()->Query("SELECT COUNT(*) FROM `" + db::FileTableName(volume) + "`");
        if (err || !rows->Next()) return -1;
        return std::stoll(*rows->Text(0).value);
    }
    std::string Log() { return log_.Text(); }

    // A registered agent named `tag`-agent (its host the same unless given); every row the test
    // writes under volume ids and agent names starting with `tag` is removed afterwards, children
    // first.
    void AddAgent(const std::string& tag, const std::string& host = "", const std::string& port = "") {
        cleanup_.push_back("DELETE FROM volumescansummary WHERE volumeid LIKE '" + tag + "%'");
        cleanup_.push_back("DELETE FROM volumeinfo WHERE volumeid LIKE '" + tag + "%'");
        cleanup_.push_back("DELETE FROM epochinfo WHERE volumeid LIKE '" + tag + "%'");
        cleanup_.push_back(
            "DELETE FROM runhistory WHERE resid IN (SELECT resid FROM scanner_agents WHERE name LIKE '" +
            tag + "%')");
        cleanup_.push_back("DELETE FROM scanner_agents WHERE name LIKE '" + tag + "%'");
        model::ServerMetadataJSON agent;
        agent.Name = tag + "-agent";
        agent.FDN = agent.Name;
        agent.Host = host.empty() ? agent.Name : host;
        agent.Port = port;
        agent.Schedule = {"none", "", "", ""};  // as registration stores it for an agent without one
        auto [added, err] = store_->Agents().AddAgent(agent);
        ASSERT_FALSE(err) << err.Text();
        resid_ = added.ID;
    }
    // The same with one running scanner run.
    void AddAgentWithRun(const std::string& tag) {
        AddAgent(tag);
        if (HasFatalFailure()) return;
        const db::Value args[] = {int64_t{resid_}};
        ASSERT_FALSE(
            store_->Connections()
                ->Exec(
                    "INSERT INTO runhistory(resid, starttime, endtime, lastupdatedtime, status, runsource, "
                    "stopsource) VALUES (?, 1, 1, 1, 'running', 'manual', 'none')",
                    args)
                .err);
        run_ = Scalar("SELECT MAX(scannerrunid) FROM runhistory WHERE resid=" + std::to_string(resid_));
    }
    // The first column of the first row, "NULL" for SQL NULL, "no row" or "error: ...".
    std::string Scalar(const std::string& sql) {
        auto [rows, err] = store_->Connections()->Query(sql);
        if (err) return "error: " + err.Text();
        if (!rows->Next()) return "no row";
        return rows->Text(0).value.value_or("NULL");
    }

    testsupport::LogCapture log_;  // first: the last to go
    metrics::Registry metrics_;
    testsupport::FakeParams params_;  // an empty tree: the database address comes from the environment
    std::unique_ptr<crypto::Keys> keys_;
    std::unique_ptr<db::SqlDb> store_;
    std::unique_ptr<mq::Producer> producer_;
    std::unique_ptr<testsupport::TopicReader> reader_;
    testsupport::TempDir journal_;
    std::shared_ptr<cal::CAL> cal_;
    std::shared_ptr<api::HTTPRest> server_;
    uint16_t port_ = 0;
    std::string volume_;
    std::vector<std::string> cleanup_;
    uint32_t resid_ = 0;  // of AddAgentWithRun's agent
    std::string run_;     // its scanner run
};

}  // namespace apitest
