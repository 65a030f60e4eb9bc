// A scan of several volumes driven through the built collector as an agent drives it, with the
// service producing over TLS, and the topic read back over TLS as the aggregator reads it: which
// keys come, that each key keeps to its one partition and its order, and that every message holds
// exactly its record's fields with the values posted, or the collector's own where it assigns them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "agentclient/agentclient.h"
#include "db/local_store.h"
#include "e2e/process.h"
#include "json/json.h"
#include "model/records.h"
#include "mq/producer.h"
#include "support/agent_peer.h"
#include "support/http_client.h"
#include "support/kafka.h"
#include "support/policy_peer.h"
#include "support/ports.h"
#include "support/random.h"
#include "support/stack.h"
#include "support/tokens.h"

namespace {

using namespace std::chrono_literals;

// A record's JSON keys as its field table declares them, sorted.
template <json::Record T>
std::vector<std::string> FieldKeys() {
    std::vector<std::string> keys = std::apply(
        [](const auto&... f) { return std::vector<std::string>{std::string(f.key)...}; }, T::Fields());
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The key of one member in its record's field table.
template <json::Record T, class M>
std::string KeyOf(M T::*member) {
    std::string key;
    auto match = [&](const auto& f) {
        if constexpr (std::is_same_v<decltype(f.member), M T::*>) {
            if (f.member == member) key = f.key;
        }
    };
    std::apply([&](const auto&... f) { (match(f), ...); }, T::Fields());
    return key;
}

std::vector<std::string> Without(std::vector<std::string> keys, const std::string& key) {
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
    return keys;
}

// A list of records, compared element by element.
template <class V>
constexpr bool kRecordList = false;
template <class R>
constexpr bool kRecordList<json::Slice<R>> = json::Record<R>;

// Where a forwarded record differs from the one expected, field by field through nested records and
// lists of records, each as "path: expected X, forwarded Y".
template <class V>
void Differences(const V& want, const V& forwarded, const std::string& path, std::vector<std::string>& out) {
    if constexpr (json::Record<V>) {
        std::apply(
            [&](const auto&... f) {
                (Differences(want.*(f.member), forwarded.*(f.member), path + "." + std::string(f.key), out),
                 ...);
            },
            V::Fields());
    } else if constexpr (kRecordList<V>) {
        if (want.size() != forwarded.size()) {
            out.push_back(path + ": " + std::to_string(want.size()) + " expected, " +
                          std::to_string(forwarded.size()) + " forwarded");
            return;
        }
        for (size_t i = 0; i < want.size(); ++i) {
            Differences(want[i], forwarded[i], path + "[" + std::to_string(i) + "]", out);
        }
    } else if (!(want == forwarded)) {
        out.push_back(path + ": expected " + ::testing::PrintToString(want) + ", forwarded " +
                      ::testing::PrintToString(forwarded));
    }
}

template <json::Record T>
std::vector<std::string> Differences(const T& want, const T& forwarded) {
    std::vector<std::string> out;
    Differences(want, forwarded, "", out);
    return out;
}

// The keys of a JSON object, sorted (a repeated key stays repeated), and per key the objects it
// holds: itself when it is an object, its elements when it is a list.
struct Shape {
    std::vector<std::string> keys;
    std::map<std::string, std::vector<Shape>> inner;
};

errs::Error ShapeOf(const json::Value& object, Shape& out) {
    auto onField = [&out](std::string_view key, const json::Value& value) -> errs::Error {
        out.keys.emplace_back(key);
        std::vector<Shape>& inner = out.inner[std::string(key)];
        if (value.kind() == json::Kind::Object) {
            inner.emplace_back();
            return ShapeOf(value, inner.back());
        }
        if (value.kind() != json::Kind::Array) return {};
        auto onElement = [&inner](const json::Value& element) -> errs::Error {
            if (element.kind() != json::Kind::Object) return {};
            inner.emplace_back();
            return ShapeOf(element, inner.back());
        };
        return value.ForEachElement(onElement);
    };
    errs::Error err = object.ForEachField(onField);
    std::sort(out.keys.begin(), out.keys.end());
    return err;
}

// None when the text is not a JSON object.
std::optional<Shape> ShapeOfText(const std::string& text) {
    Shape shape;
    bool isObject = false;
    auto visit = [&](const json::Value& root) -> errs::Error {
        isObject = root.kind() == json::Kind::Object;
        return isObject ? ShapeOf(root, shape) : errs::Error{};
    };
    if (json::ParseAndVisit(text, visit) || !isObject) return std::nullopt;
    return shape;
}

// What the scan of one volume posted, and the run id the collector gave it.
struct VolumeScan {
    model::VolMetadataJSON summary;
    uint32_t runID = 0;
    std::vector<model::FilesBulkDataJSON> chunks;
};

constexpr char kKeyVolumeSummary[] = "volumeSummary";
constexpr char kKeyStatus[] = "status";
constexpr char kKeyEpoch[] = "epoch";

// The built binary in the stack's run directory, producing to the TLS listener in secure mode; an
// agent stand-in over plain HTTP for the run's start, and a policy stand-in that knows no agent.
class AggregatorView : public ::testing::Test {
  protected:
    static constexpr int kVolumes = 3;
    static constexpr int kChunks = 4;
    static constexpr int kRecords = 5;

    void SetUp() override {
        const char* runDir = std::getenv("COLLECTOR_RUN_DIR");
        const char* tlsBrokers = std::getenv("KAFKA_TLS_URI");
        if (runDir == nullptr || tlsBrokers == nullptr || std::getenv("ZK_URI") == nullptr ||
            std::getenv("DB_URI") == nullptr) {
            GTEST_SKIP() << "the local stack is not up";
        }
        runDir_ = runDir;
        tlsBrokers_ = tlsBrokers;
        std::filesystem::current_path(runDir_);
        ASSERT_FALSE(local_.Init());
        tag_ = "e2eagg" + testsupport::RandomHex(8);
        agent_ = tag_ + "-agent";
        for (int i = 1; i <= kVolumes; ++i) volumes_.push_back(tag_ + "-vol" + std::to_string(i));
        // As the aggregator reads: over TLS, with the certificate the brokers trust.
        const std::map<std::string, std::string> tls = {
            {"security.protocol", "ssl"},
            {"ssl.ca.location", runDir_ + "/certs/rootCAs/SSCert.pem"},
            {"ssl.certificate.location", runDir_ + "/certs/servercert.pem"},
            {"ssl.key.location", runDir_ + "/certs/serverkey.pem"},
        };
        reader_ = std::make_unique<testsupport::TopicReader>(tlsBrokers_, mq::kInsightsTopic, tls);
        ASSERT_GT(reader_->Partitions(), 0) << "the TLS listener gave no metadata";
    }

    // Every row the scan wrote is under the test's volume ids or its agent; children first.
    void TearDown() override {
        if (local_.store.Connections() == nullptr || tag_.empty()) return;
        db::Pool& pool = *local_.store.Connections();
        const db::Value ours[] = {tag_ + "%"};
        for (const char* sql : {
                 "DELETE FROM volumescansummary WHERE volumeid LIKE ?",
                 "DELETE FROM volumeinfo WHERE volumeid LIKE ?",
                 "DELETE FROM epochinfo WHERE volumeid LIKE ?",
                 "DELETE FROM appliedchunks WHERE volumeid LIKE ?",
                 "DELETE FROM runhistory WHERE resid IN (SELECT resid FROM scanner_agents WHERE name LIKE ?)",
                 "DELETE FROM scanner_agents WHERE name LIKE ?",
             }) {
            EXPECT_FALSE(pool.Exec(sql, ours).err) << sql;
        }
        for (const auto& v : volumes_)
            EXPECT_FALSE(local_.store.Files().DropFileInfoByVolumeId(db::FileTableName(v)));
    }

    testsupport::HttpReply Post(const std::string& role, const std::string& path, const std::string& body) {
        testsupport::HttpConnection conn(restPort_);
        const std::string token =
            testsupport::HS256(testsupport::Claims("sauth", role), testsupport::StackProductKey());
        return conn.Request("POST", path, body, {{"Authorization", "Bearer " + token}});
    }

    bool WaitAlive() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (testsupport::HttpRequest(restPort_, "POST", "/api/v2/collector/isalive").status != 200) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The first column of the first row; "no row" or "error: ..." otherwise.
    std::string Scalar(const std::string& sql, const std::string& arg) {
        const db::Value args[] = {arg};
        auto [rows, err] = local_.store.Connections()->Query(sql, args);
        if (err) return "error: " + err.Text();
        if (!rows->Next()) return "no row";
        return rows->Text(0).value.value_or("NULL");
    }

    // The agent registers on the stand-in's address and an operator starts its run, whose id the
    // agent is told.
    void RegisterAndStartRun(testsupport::AgentPeer& agentPeer, uint32_t& run) {
        const auto registered = Post("server", "/api/v2/collector/scnregsiter",
                                     R"({"servername":")" + agent_ + R"(","host_uri":"127.0.0.1","port":")" +
                                         std::to_string(agentPeer.Port()) + R"(","fqdn":")" + agent_ +
                                         R"(.example","isserver":false})");
        ASSERT_EQ(registered.status, 200) << registered.body << registered.error;
        const auto started =
            Post("executeadmin", "/api/v1/collector/scnrstart", json::Marshal(model::AgentReq{"127.0.0.1"}));
        ASSERT_EQ(started.status, 200) << started.body << started.error;
        const auto requests = agentPeer.Requests();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_EQ(requests[0].path, "/api/v1/startscanrun");
        agentclient::ScanRunConfig start;
        ASSERT_FALSE(json::Unmarshal(requests[0].body, start)) << requests[0].body;
        run = start.ScannerRunID;
        // Another agent on the same host would have been given the run.
        ASSERT_EQ(Scalar("SELECT resid FROM runhistory WHERE scannerrunid=?", std::to_string(run)),
                  Scalar("SELECT resid FROM scanner_agents WHERE name=?", agent_));
    }

    // A full scan's summary; the run id is the collector's to give.
    model::VolMetadataJSON Summary(int volume, uint32_t run) const {
        model::VolMetadataJSON s;
        s.FileID = "root-" + std::to_string(volume);
        s.VolumeID = volumes_[volume];
        s.VolumeName = "Volume " + std::to_string(volume + 1);
        s.ServerName = agent_;
        s.PoolName = "pool-" + std::to_string(volume + 1);
        s.FilesCount = kChunks * kRecords;
        s.Size = 1'000'000ull * (volume + 1);
        s.NotInUseSize = 250'000;
        s.UsedSize = s.Size - s.NotInUseSize;
        s.LastScannedTime = 1'700'000'000 + volume;
        s.ScannerRunId = run;
        return s;
    }

    // Every field set, the omitempty ones too, so that each record's encoding holds every key.
    static model::FilesBulkDataJSON Chunk(const VolumeScan& scan, int chunkNo) {
        model::FilesBulkDataJSON c;
        c.RunID = scan.runID;
        c.VolID = scan.summary.VolumeID;
        c.ChunkNo = chunkNo;
        c.Files = json::Slice<model::FileJSON>::Empty();
        for (int j = 0; j < kRecords; ++j) {
            const std::string n = std::to_string(chunkNo) + "-" + std::to_string(j);
            model::FileJSON f;
            f.EFLID = {chunkNo, j, 7};
            f.FileID = "file-" + n;
            f.ParentID = scan.summary.FileID;
            f.OldParentID = "earlier-parent";
            f.VolumeID = c.VolID;
            f.RunID = scan.runID;
            f.LastFullRunID = scan.runID;
            f.ScannerRunID = scan.summary.ScannerRunId;
            f.Name = "name-" + n + ".txt";
            f.OldName = "old-" + n + ".txt";
            f.IsDir = j == 0;
            f.DeviceID = 64769;
            f.Inode = 1000u * chunkNo + j;
            f.NumLink = 1;
            f.Mode = 0100644;
            f.UID = "1000";
            f.UserName = "scanner";
            f.GID = 100;
            f.RDeviceID = 3;
            f.Size = 4096 * (j + 1);
            f.BlockSize = 4096;
            f.Blocks = 8 * (j + 1);
            f.Type = f.IsDir ? "directory" : "regular";
            f.AccessTime = 1'699'000'000 + j;
            f.ModifiedTime = 1'698'000'000 + j;
            f.CTime = 1'697'000'000 + j;
            f.EA["user.origin"] = json::Bytes(std::vector<uint8_t>{'s', 'c', 'a', 'n'});
            f.Action = "Create";
            c.Files.push_back(std::move(f));
        }
        return c;
    }

    model::VolumeScanStatus Status(const VolumeScan& scan, const std::string& status, int64_t end) const {
        model::VolumeScanStatus s;
        s.AgentName = agent_;
        s.VolumeID = scan.summary.VolumeID;
        s.VolumeName = scan.summary.VolumeName;
        s.LastScannedTime = scan.summary.LastScannedTime;
        s.RunID = scan.runID;
        s.ScannerRunID = scan.summary.ScannerRunId;
        s.StartTime = 1'700'000'100;
        s.EndTime = end;
        s.Status = status;
        s.Description = "volume " + status;
        return s;
    }

    // What the topic got since the reader began, until `count` messages have come or the deadline,
    // then for a moment longer: a message sent twice, or one nobody posted, shows up there.
    std::vector<testsupport::Consumed> Read(size_t count) {
        std::vector<testsupport::Consumed> read;
        auto take = [&read](std::vector<testsupport::Consumed> batch) {
            for (auto& m : batch) read.push_back(std::move(m));
        };
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (read.size() < count && std::chrono::steady_clock::now() < deadline) {
            take(reader_->ReadAtLeast(count - read.size(), 1s));
        }
        take(reader_->ReadAtLeast(1, 1s));
        return read;
    }

    std::string runDir_;
    std::string tlsBrokers_;
    dbtest::LocalStore local_;
    std::unique_ptr<testsupport::TopicReader> reader_;
    uint16_t restPort_ = 0;
    std::string tag_;
    std::string agent_;
    std::vector<std::string> volumes_;
};

TEST_F(AggregatorView, AScanOfSeveralVolumesReachesTheTopicByKeyInOrderAndInTheRecordsShapes) {
    testsupport::PolicyPeer policy;
    testsupport::AgentPeerOptions plain;
    plain.tls = false;
    testsupport::AgentPeer agentPeer(plain);
    restPort_ = testsupport::FreePort();
    e2e::CollectorProcess proc({{"COLLECTOR_DIAG_PORT", std::to_string(testsupport::FreePort())},
                                {"COLLECTOR_PORT", std::to_string(restPort_)},
                                {"KAFKA_URI", tlsBrokers_},
                                {"KAFKA_SECURE_MODE", "yes"},
                                {"POLICY_URL", policy.BaseURL()},
                                {"OLTA_NOHTTPS", "true"}},
                               runDir_);
    ASSERT_TRUE(WaitAlive()) << ::testing::PrintToString(proc.Lines());
    // Brokers named in the tree would win over KAFKA_URI; the service has made the node by now.
    const auto treeBrokers = testsupport::StackStore().GetConfigParam("kafkauri");
    ASSERT_FALSE(treeBrokers.err);
    ASSERT_EQ(treeBrokers.value, "") << "the service would not produce to the TLS listener";

    uint32_t run = 0;
    ASSERT_NO_FATAL_FAILURE(RegisterAndStartRun(agentPeer, run));

    // The scan as an agent runs it over its volumes at once: each volume's summary, then their
    // chunks in turns, then each volume's status set and changed, then its epoch.
    std::vector<VolumeScan> scans(kVolumes);
    for (int v = 0; v < kVolumes; ++v) {
        SCOPED_TRACE(volumes_[v]);
        scans[v].summary = Summary(v, run);
        const auto reply = Post("server", "/api/v2/collector/volumesummary", json::Marshal(scans[v].summary));
        ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
        model::CheckPointEFLInfo checkpoint;
        ASSERT_FALSE(json::Unmarshal(reply.body, checkpoint)) << reply.body;
        EXPECT_EQ(std::to_string(checkpoint.RunID),
                  Scalar("SELECT runid FROM volumeinfo WHERE volumeid=?", volumes_[v]));
        EXPECT_EQ(checkpoint.LastRunStatus, "completed");
        scans[v].runID = checkpoint.RunID;
    }
    for (int n = 1; n <= kChunks; ++n) {
        for (auto& scan : scans) {
            scan.chunks.push_back(Chunk(scan, n));
            const auto reply =
                Post("server", "/api/v2/collector/detaileddata", json::Marshal(scan.chunks.back()));
            ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
        }
    }
    std::vector<std::string> statuses;
    for (const auto& scan : scans) {
        for (const auto& [path, status, end] :
             {std::tuple{"/api/v2/collector/volstatus", "running", 0},
              std::tuple{"/api/v2/collector/updatestatus", "completed", 1'700'000'900}}) {
            statuses.push_back(json::Marshal(Status(scan, status, end)));
            const auto reply = Post("server", path, statuses.back());
            ASSERT_EQ(reply.status, 200) << path << ": " << reply.body << reply.error;
        }
    }
    std::vector<std::string> epochs;
    for (const auto& scan : scans) {
        model::EpochReq epoch;
        epoch.Epoch = {"active-" + scan.summary.VolumeID, "inactive-" + scan.summary.VolumeID};
        epoch.VolID = scan.summary.VolumeID;
        epochs.push_back(json::Marshal(epoch));
        const auto reply = Post("server", "/api/v2/collector/setepoch", epochs.back());
        ASSERT_EQ(reply.status, 200) << reply.body << reply.error;
    }
    const auto ended = Post("server", "/api/v2/collector/updatescannerrun",
                            json::Marshal(model::ScannerRun{run, 1'700'001'000, "completed", "scan done"}));
    ASSERT_EQ(ended.status, 200) << ended.body << ended.error;

    const auto read = Read(kVolumes * (1 + kChunks) + statuses.size() + epochs.size());

    // Every message is of this scan (the stack's tests run one at a time), under one of its keys, on
    // the partition its key hashes to; the offsets of a key are then comparable, and give its order.
    std::map<std::string, std::vector<testsupport::Consumed>> byKey;
    for (const auto& m : read) {
        EXPECT_NE(m.value.find(tag_), std::string::npos) << "not of this scan: " << m.value;
        ASSERT_TRUE(m.key.has_value()) << m.value;
        EXPECT_EQ(m.partition, testsupport::Fnv1aPartition(*m.key, reader_->Partitions())) << *m.key;
        byKey[*m.key].push_back(m);
    }
    for (auto& [key, messages] : byKey) {
        std::sort(messages.begin(), messages.end(),
                  [](const auto& a, const auto& b) { return a.offset < b.offset; });
    }
    std::vector<std::string> keys;
    for (const auto& [key, messages] : byKey) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{kKeyEpoch, mq::kKeyFileInfo, kKeyStatus, kKeyVolumeSummary}));

    {
        SCOPED_TRACE(kKeyVolumeSummary);
        const auto& sent = byKey[kKeyVolumeSummary];
        ASSERT_EQ(sent.size(), static_cast<size_t>(kVolumes));
        // A full scan's incremental flag is false, and the record omits it then.
        const auto want =
            Without(FieldKeys<model::VolMetadataJSON>(), KeyOf(&model::VolMetadataJSON::IsIncr));
        for (int v = 0; v < kVolumes; ++v) {
            const auto shape = ShapeOfText(sent[v].value);
            ASSERT_TRUE(shape) << sent[v].value;
            EXPECT_EQ(shape->keys, want) << sent[v].value;
            model::VolMetadataJSON forwarded;
            ASSERT_FALSE(json::Unmarshal(sent[v].value, forwarded)) << sent[v].value;
            model::VolMetadataJSON expected = scans[v].summary;
            expected.RunID = scans[v].runID;
            EXPECT_EQ(Differences(expected, forwarded), std::vector<std::string>{}) << sent[v].value;
        }
    }
    {
        SCOPED_TRACE(mq::kKeyFileInfo);
        // The volumes' chunks interleave; each volume's come in the order posted.
        std::map<std::string, std::vector<model::FilesBulkDataJSON>> byVolume;
        for (const auto& m : byKey[mq::kKeyFileInfo]) {
            auto shape = ShapeOfText(m.value);
            ASSERT_TRUE(shape) << m.value;
            EXPECT_EQ(shape->keys, FieldKeys<model::FilesBulkDataJSON>()) << m.value;
            const auto& files = shape->inner[KeyOf(&model::FilesBulkDataJSON::Files)];
            EXPECT_EQ(files.size(), static_cast<size_t>(kRecords)) << m.value;
            for (const auto& f : files) EXPECT_EQ(f.keys, FieldKeys<model::FileJSON>()) << m.value;
            model::FilesBulkDataJSON chunk;
            ASSERT_FALSE(json::Unmarshal(m.value, chunk)) << m.value;
            byVolume[chunk.VolID].push_back(std::move(chunk));
        }
        EXPECT_EQ(byVolume.size(), static_cast<size_t>(kVolumes));
        for (const auto& scan : scans) {
            SCOPED_TRACE(scan.summary.VolumeID);
            const auto& forwarded = byVolume[scan.summary.VolumeID];
            ASSERT_EQ(forwarded.size(), scan.chunks.size());
            for (size_t i = 0; i < forwarded.size(); ++i) {
                EXPECT_EQ(Differences(scan.chunks[i], forwarded[i]), std::vector<std::string>{})
                    << "message " << i << " of the volume";
            }
        }
    }
    // Statuses and epochs go out before their answer, so the whole key keeps the posting order,
    // each body as received.
    for (const auto& [key, posted] : {std::pair{kKeyStatus, &statuses}, std::pair{kKeyEpoch, &epochs}}) {
        SCOPED_TRACE(key);
        std::vector<std::string> values;
        for (const auto& m : byKey[key]) values.push_back(m.value);
        EXPECT_EQ(values, *posted);
    }
    for (const auto& m : byKey[kKeyStatus]) {
        const auto shape = ShapeOfText(m.value);
        ASSERT_TRUE(shape) << m.value;
        EXPECT_EQ(shape->keys, FieldKeys<model::VolumeScanStatus>()) << m.value;
    }
    for (const auto& m : byKey[kKeyEpoch]) {
        auto shape = ShapeOfText(m.value);
        ASSERT_TRUE(shape) << m.value;
        EXPECT_EQ(shape->keys, FieldKeys<model::EpochReq>()) << m.value;
        const auto& epoch = shape->inner[KeyOf(&model::EpochReq::Epoch)];
        ASSERT_EQ(epoch.size(), 1u) << m.value;
        EXPECT_EQ(epoch[0].keys, FieldKeys<model::EpochInfo>()) << m.value;
    }

    proc.Signal(SIGTERM);
    EXPECT_EQ(proc.WaitExit(60s), 0);
}

}  // namespace
