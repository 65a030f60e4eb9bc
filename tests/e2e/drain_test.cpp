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
        // Info: a line for each chunk applied, without the debug lines that print whole chunks.
        ASSERT_FALSE(testsupport::StackStore().SetConfigParam("loglevel", "info"));
        levelSet_ = true;

        // The test's own store on the stack's database, to make the volume's table and read it.
        const config::Settings settings = config::Load(config::ProcessEnv()).settings;
        keys_ = std::make_unique<crypto::Keys>(settings.keys, params_, params_.ServerKeys());
        store_ = std::make_unique<db::SqlDb>();
        ASSERT_FALSE(store_->Init(*keys_, settings.db));
        volume_ = "e2e-drain-" + testsupport::RandomHex(8);
        ASSERT_FALSE(store_->DropAndCreateFileInfoV2ByVolumeId(volume_));
        reader_ = std::make_unique<testsupport::TopicReader>(brokers, mq::kInsightsTopic);
    }
    void TearDown() override {
        if (store_ && store_->Connections()) {
            if (!volume_.empty()) (void)store_->DropFileInfoByVolumeId(db::FileTableName(volume_));
            store_->ShutDown();
        }
        if (levelSet_) (void)testsupport::StackStore().SetConfigParam("loglevel", "error");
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

    std::string runDir_;
    bool levelSet_ = false;
    testsupport::FakeParams params_;  // an empty tree: the database address comes from the environment
    std::unique_ptr<crypto::Keys> keys_;
    std::unique_ptr<db::SqlDb> store_;
    std::unique_ptr<testsupport::TopicReader> reader_;
    std::string volume_;
};

TEST_F(ShutdownDrain, ChunksAnsweredBeforeSigtermAreAppliedAndForwardedBeforeExit) {
    // One worker and chunks that take it far longer to apply than to receive, so that most of them
    // are still pending when the signal comes; a drain time that the test never reaches.
    constexpr int kChunks = 24;
    constexpr int kRecords = 1500;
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
    testsupport::HttpConnection conn(restPort);
    for (const auto& body : bodies) {
        const auto reply = conn.Request("POST", "/api/v2/collector/detaileddata", body,
                                        {{"Authorization", "Bearer " + token}});
        ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
    }
    proc.Signal(SIGTERM);
    ASSERT_EQ(proc.WaitExit(std::chrono::seconds(300)), 0);

    // The pool had work left when it was told to stop, so what follows checks the drain.
    const auto lines = proc.Lines();
    int appliedAfterStop = 0;
    bool stopSeen = false;
    for (const auto& l : lines) {
        if (l.find("msg=\"Received stop request\"") != std::string::npos) stopSeen = true;
        if (stopSeen && l.find("Successfully inserted the file metadata information.") != std::string::npos) {
            ++appliedAfterStop;
        }
        EXPECT_EQ(l.find("DATALOSS"), std::string::npos) << l;
    }
    ASSERT_TRUE(stopSeen);
    EXPECT_GT(appliedAfterStop, 0) << "no chunk was pending at the signal: the drain went untested";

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

}  // namespace
