// The built collector stopped by SIGTERM while its worker pool still holds chunks: every chunk it
// answered is applied to the store and forwarded before the process exits.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "e2e/process.h"
#include "json/json.h"
#include "model/records.h"
#include "mq/producer.h"
#include "support/http_client.h"
#include "support/kafka.h"
#include "support/params.h"
#include "support/ports.h"
#include "support/random.h"
#include "support/stack.h"
#include "support/tokens.h"

namespace {

using namespace std::chrono_literals;

class ShutdownDrain : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        const char* brokers = std::getenv("KAFKA_URI");
        if (runDir == nullptr || brokers == nullptr || std::getenv("ZK_URI") == nullptr ||
            std::getenv("DB_URI") == nullptr) {
            GTEST_SKIP() << "the local stack is not up";
        }
        runDir_ = runDir;
        std::filesystem::current_path(runDir_);

        // The test's own store on the stack's database, to make the volume's table and read it.
        const config::Settings settings = config::Load(config::ProcessEnv()).settings;
        keys_ = std::make_unique<crypto::Keys>(settings.keys, params_, params_.ServerKeys());
        store_ = std::make_unique<db::SqlDb>();
        ASSERT_FALSE(store_->Init(*keys_, settings.db));
        volume_ = "e2e-drain-" + testsupport::RandomHex(8);
        ASSERT_FALSE(store_->Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
        reader_ = std::make_unique<testsupport::TopicReader>(brokers, mq::kInsightsTopic);
    }
    void TearDown() override {
        if (levelSet_) (void)testsupport::StackStore().SetConfigParam("loglevel", "error");
        if (store_ && store_->Connections()) {
            if (!volume_.empty()) {
                (void)store_->Files().DropFileInfoByVolumeId(db::FileTableName(volume_));
                const db::Value volume[] = {volume_};
                (void)store_->Connections()->Exec("DELETE FROM appliedchunks WHERE volumeid = ?", volume);
            }
            store_->ShutDown();
        }
    }

    int64_t Rows() {
        auto [rows, err] =
            store_->Connections()->Query("SELECT COUNT(*) FROM `" + db::FileTableName(volume_) + "`");
        if (err || !rows->Next()) return -1;
        return std::stoll(*rows->Text(0).value);
    }

    std::string Chunk(int chunkNo, int records) const {
        std::string body = R"({"isinc":false,"runID":7,"volumeID":")" + volume_ + R"(","chunkNo":)" +
                           std::to_string(chunkNo) + R"(,"files":[)";
        for (int i = 0; i < records; ++i) {
            const std::string id = "c" + std::to_string(chunkNo) + "-f" + std::to_string(i);
            body += std::string(i ? "," : "") + R"({"fileid":")" + id +
                    R"(","parentid":"P0","volid":"x","runid":1,"scannerrunid":2,"fileName":")" + id +
                    R"(","old_name":"","isDir":false,"size":10,"action":"Create"})";
        }
        return body + "]}";
    }

    // Posts chunks 1 to `chunks` of `records` records each; every one must be answered 200.
    void PostChunks(uint16_t port, const std::string& token, int chunks, int records) const {
        testsupport::HttpConnection conn(port);
        for (int n = 1; n <= chunks; ++n) {
            const auto reply = conn.Request("POST", "/api/v2/collector/detaileddata", Chunk(n, records),
                                            {{"Authorization", "Bearer " + token}});
            ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
        }
    }

    // The volume's table locked for writing from a connection of the test's own: the service's
    // applies wait for it however fast they are, so chunks are still pending when the test says.
    class TableHold {
      public:
        TableHold(db::Pool& pool, std::string table) : table_(std::move(table)) {
            auto [conn, err] = pool.Get();
            if (err) {
                err_ = err.Text();
                return;
            }
            conn_ = std::move(conn);
            if (auto [r, lockErr] = conn_->Exec("LOCK TABLES `" + table_ + "` WRITE"); lockErr) {
                err_ = lockErr.Text();
                Release();
            }
        }
        ~TableHold() { Release(); }
        TableHold(const TableHold&) = delete;
        TableHold& operator=(const TableHold&) = delete;
        const std::string& Error() const { return err_; }
        // Through the holding connection: any other waits for the lock as the service does.
        int64_t Rows() {
            if (!conn_) return -1;
            auto [text, err] = db::Pool::QueryValue(conn_, "SELECT COUNT(*) FROM `" + table_ + "`");
            return err || !text ? -1 : std::stoll(*text);
        }
        void Release() {
            if (conn_) (void)conn_->Exec("UNLOCK TABLES");
            conn_ = {};
        }

      private:
        std::string table_;
        db::PooledConnection conn_;
        std::string err_;
    };

    std::string runDir_;
    testsupport::FakeParams params_;  // an empty tree: the database address comes from the environment
    std::unique_ptr<crypto::Keys> keys_;
    std::unique_ptr<db::SqlDb> store_;
    std::unique_ptr<testsupport::TopicReader> reader_;
    std::string volume_;
    bool levelSet_ = false;  // the stored log level was raised and goes back to the stack's own
};

TEST_F(ShutdownDrain, ChunksAnsweredBeforeSigtermAreAppliedAndForwardedBeforeExit) {
    // Every chunk still pending when the shutdown begins: the volume's table is held locked until
    // then. A drain time that the test never reaches. Small chunks keep the test quick.
    constexpr int kChunks = 30;
    constexpr int kRecords = 120;
    // The line that says the shutdown has begun is at info level.
    levelSet_ = true;
    ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "info"));
    const uint16_t restPort = testsupport::FreePort();
    e2e::CollectorProcess proc({{"COLLECTOR_DIAG_PORT", std::to_string(testsupport::FreePort())},
                                {"COLLECTOR_PORT", std::to_string(restPort)},
                                {"COLLECTOR_THREADS", "1"},
                                {"COLLECTOR_DRAIN_SECONDS", "600"}},
                               runDir_);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").status != 200) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not start";
        std::this_thread::sleep_for(20ms);
    }

    std::vector<std::string> bodies;
    for (int n = 1; n <= kChunks; ++n) bodies.push_back(Chunk(n, kRecords));
    const std::string token =
        testsupport::HS256(testsupport::Claims("sauth", "server"), testsupport::StackProductKey());
    TableHold hold(*store_->Connections(), db::FileTableName(volume_));
    ASSERT_EQ(hold.Error(), "");
    testsupport::HttpConnection conn(restPort);
    for (const auto& body : bodies) {
        const auto reply = conn.Request("POST", "/api/v2/collector/detaileddata", body,
                                        {{"Authorization", "Bearer " + token}});
        ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
    }
    proc.Signal(SIGTERM);
    ASSERT_TRUE(proc.WaitForLine("Shutting down OLTA Collector Service."));
    // Everything is left to the drain.
    EXPECT_EQ(hold.Rows(), 0);
    hold.Release();
    ASSERT_EQ(proc.WaitExit(std::chrono::seconds(300)), 0);
    for (const auto& l : proc.Lines()) EXPECT_EQ(l.find("DATALOSS"), std::string::npos) << l;

    EXPECT_EQ(Rows(), int64_t{kChunks} * kRecords);
    // Every chunk forwarded, whole, under its key; other tests may publish on the topic meanwhile.
    std::set<int64_t> chunkNos;
    size_t records = 0;
    const auto readDeadline = std::chrono::steady_clock::now() + 30s;
    while (chunkNos.size() < static_cast<size_t>(kChunks) &&
           std::chrono::steady_clock::now() < readDeadline) {
        for (const auto& m : reader_->ReadAtLeast(1, 1s)) {
            model::FilesBulkDataJSON chunk;
            if (json::Unmarshal(m.value, chunk) || chunk.VolID != volume_) continue;
            EXPECT_EQ(m.key, std::optional<std::string>("fileInfo"));
            EXPECT_TRUE(chunkNos.insert(chunk.ChunkNo).second) << "chunk " << chunk.ChunkNo << " twice";
            EXPECT_EQ(chunk.Files.size(), static_cast<size_t>(kRecords));
            records += chunk.Files.size();
        }
    }
    EXPECT_EQ(chunkNos.size(), static_cast<size_t>(kChunks));
    EXPECT_EQ(records, static_cast<size_t>(kChunks) * kRecords);
}

// The service killed, stopped with no time to drain, or stopped while the store holds every
// statement beyond the drain time, while chunks it answered are still waiting: the next start
// applies and forwards every one of them from the journal.
TEST_F(ShutdownDrain, ChunksAnsweredBeforeAnAbruptEndAreAppliedAfterTheRestart) {
    constexpr int kChunks = 30;
    constexpr int kRecords = 120;
    struct Case {
        const char* name;
        int signo;
        const char* drain;
        int wantStatus;
        const char* wantLine;  // of the stopped run
        // The table stays locked until the process has ended, not only until its shutdown began.
        bool heldToTheEnd = false;
    };
    const Case cases[] = {
        {"SIGKILL", SIGKILL, "600", 128 + SIGKILL, nullptr},
        {"SIGTERM without drain", SIGTERM, "0", 0,
         "chunks not yet applied and forwarded are kept in the journal"},
        // The worker's statement waits for the lock far beyond the drain (its own limit is 300 s):
        // the stop ends at the drain time and its few seconds of grace all the same.
        {"SIGTERM with the store stuck", SIGTERM, "2", 1,
         "Shutdown did not finish within 7s, exiting now; chunks not yet applied stay in the journal", true},
    };
    const std::string token =
        testsupport::HS256(testsupport::Claims("sauth", "server"), testsupport::StackProductKey());
    // The lines about the journal are below the stack's level.
    levelSet_ = true;
    ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "info"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A volume of each case's own: the topic still holds the chunks of the one before.
        (void)store_->Files().DropFileInfoByVolumeId(db::FileTableName(volume_));
        volume_ = "e2e-drain-" + testsupport::RandomHex(8);
        ASSERT_FALSE(store_->Files().DropAndCreateFileInfoV2ByVolumeId(volume_));
        testsupport::TempDir journal;
        const uint16_t restPort = testsupport::FreePort();
        const std::map<std::string, std::string> env = {
            {"COLLECTOR_DIAG_PORT", std::to_string(testsupport::FreePort())},
            {"COLLECTOR_PORT", std::to_string(restPort)},
            {"COLLECTOR_THREADS", "1"},
            {"COLLECTOR_DRAIN_SECONDS", c.drain},
            {"COLLECTOR_JOURNAL_DIR", journal.Path().string()}};
        auto waitUp = [restPort] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").status != 200) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(20ms);
            }
            return true;
        };
        int64_t rowsAtEnd = 0;
        {
            e2e::CollectorProcess proc(env, runDir_);
            ASSERT_TRUE(waitUp()) << "the service did not start";
            TableHold hold(*store_->Connections(), db::FileTableName(volume_));
            ASSERT_EQ(hold.Error(), "");
            ASSERT_NO_FATAL_FAILURE(PostChunks(restPort, token, kChunks, kRecords));
            proc.Signal(c.signo);
            if (c.signo == SIGKILL) {
                ASSERT_EQ(proc.WaitExit(60s), c.wantStatus);
                hold.Release();
            } else if (c.heldToTheEnd) {
                // Bounded well below the statement's own limit.
                ASSERT_EQ(proc.WaitExit(60s), c.wantStatus);
                hold.Release();
            } else {
                // Released once the shutdown has begun: the chunks in the workers' hands finish,
                // the others stay in the journal.
                ASSERT_TRUE(proc.WaitForLine("Shutting down OLTA Collector Service."));
                hold.Release();
                ASSERT_EQ(proc.WaitExit(60s), c.wantStatus);
            }
            rowsAtEnd = Rows();
            if (c.wantLine != nullptr) {
                bool found = false;
                for (const auto& l : proc.Lines()) found = found || l.find(c.wantLine) != std::string::npos;
                EXPECT_TRUE(found) << c.wantLine;
            }
        }
        // Without chunks left at the end, the journal's replay went untested.
        ASSERT_LT(rowsAtEnd, int64_t{kChunks} * kRecords) << "every chunk was applied before the end";

        e2e::CollectorProcess proc(env, runDir_);
        ASSERT_TRUE(waitUp()) << "the service did not start again";
        EXPECT_TRUE(
            proc.WaitForLine("chunks left in the journal by the last run are queued before any new one"));
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (Rows() < int64_t{kChunks} * kRecords && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(Rows(), int64_t{kChunks} * kRecords);
        proc.Signal(SIGTERM);
        EXPECT_EQ(proc.WaitExit(60s), 0);
        // A chunk the stopped run had already applied is run again, and must not be refused.
        for (const auto& l : proc.Lines()) {
            EXPECT_EQ(l.find("DATALOSS"), std::string::npos) << l;
            EXPECT_EQ(l.find("is set aside"), std::string::npos) << l;
        }

        // Every chunk forwarded whole at least once: one applied just before the end may come twice.
        std::set<int64_t> chunkNos;
        const auto readDeadline = std::chrono::steady_clock::now() + 30s;
        while (chunkNos.size() < static_cast<size_t>(kChunks) &&
               std::chrono::steady_clock::now() < readDeadline) {
            for (const auto& m : reader_->ReadAtLeast(1, 1s)) {
                model::FilesBulkDataJSON chunk;
                if (json::Unmarshal(m.value, chunk) || chunk.VolID != volume_) continue;
                EXPECT_EQ(chunk.Files.size(), static_cast<size_t>(kRecords));
                chunkNos.insert(chunk.ChunkNo);
            }
        }
        std::string missing;
        for (int n = 1; n <= kChunks; ++n) {
            if (chunkNos.count(n) == 0) missing += " " + std::to_string(n);
        }
        EXPECT_EQ(missing, "") << "chunks never forwarded";
    }
}

// A second service started on the journal of a running one (an operator's mistake, or a binary run
// only to ask it something) stops at once with a fatal line naming the directory and leaves the
// journal as it was: the running one applies everything it answered, and nothing is left over.
TEST_F(ShutdownDrain, ASecondServiceOnTheSameJournalStopsAndTouchesNothing) {
    constexpr int kChunks = 5;
    constexpr int kRecords = 20;
    const std::string token =
        testsupport::HS256(testsupport::Claims("sauth", "server"), testsupport::StackProductKey());
    testsupport::TempDir journal;
    const auto envFor = [&journal](uint16_t restPort) {
        return std::map<std::string, std::string>{
            {"COLLECTOR_DIAG_PORT", std::to_string(testsupport::FreePort())},
            {"COLLECTOR_PORT", std::to_string(restPort)},
            {"COLLECTOR_JOURNAL_DIR", journal.Path().string()}};
    };
    const uint16_t restPort = testsupport::FreePort();
    e2e::CollectorProcess first(envFor(restPort), runDir_);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (testsupport::HttpRequest(restPort, "POST", "/api/v2/collector/isalive").status != 200) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not start";
        std::this_thread::sleep_for(20ms);
    }
    auto segments = [&journal] {
        std::map<std::string, uintmax_t> out;
        for (const auto& f : std::filesystem::directory_iterator(journal.Path()))
            if (f.is_regular_file()) out[f.path().filename().string()] = f.file_size();
        return out;
    };
    {
        // Held so that the chunks are still in the journal while the second service starts.
        TableHold hold(*store_->Connections(), db::FileTableName(volume_));
        ASSERT_EQ(hold.Error(), "");
        ASSERT_NO_FATAL_FAILURE(PostChunks(restPort, token, kChunks, kRecords));
        const auto before = segments();
        e2e::CollectorProcess second(envFor(testsupport::FreePort()), runDir_);
        EXPECT_EQ(second.WaitExit(), 1);
        bool named = false;
        for (const auto& l : second.Lines()) {
            named = named || (l.find("level=\"fatal\"") != std::string::npos &&
                              l.find("journal directory " + journal.Path().string() +
                                     " is in use by another process") != std::string::npos);
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(second.Lines());
        EXPECT_EQ(segments(), before);
    }
    const auto applied = std::chrono::steady_clock::now() + 60s;
    while (Rows() < kChunks * kRecords && std::chrono::steady_clock::now() < applied) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Rows(), kChunks * kRecords);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitExit(60s), 0);
    for (const auto& l : first.Lines()) {
        EXPECT_EQ(l.find("kept in the journal"), std::string::npos) << l;
        EXPECT_EQ(l.find("journal segment"), std::string::npos) << l;
    }
}

}  // namespace
