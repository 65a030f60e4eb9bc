// The chunk routes through the real server with real tokens: each chunk applied to MariaDB and
// forwarded to the local broker, read back with a consumer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/http_rest.h"
#include "api/ingest_fixture.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "httpclient/httpclient.h"
#include "ingest/dead_letters.h"
#include "json/json.h"
#include "listener/metadata.h"
#include "logging/logging.h"
#include "mq/producer.h"
#include "rest/rest.h"
#include "support/http_client.h"
#include "support/kafka.h"
#include "support/log_capture.h"
#include "support/params.h"
#include "support/random.h"
#include "support/raw_client.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"
#include "support/tokens.h"
#include "tokencheck/tokencheck.h"

namespace {

using apitest::IngestTest;
using testsupport::RandomHex;

// Walks one directory through both halves of its life: three creates in one chunk, then one
// delete. Forwarded(1) waits for the message, and the row count is read only after it, so a count
// of 3 shows that the rows were in the table by the time the message could be read.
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
    // Position 1 is just behind the record's opening brace, so the text becomes the first member
    // and needs its trailing comma. The delete carries no file id and no parent id; the old parent
    // "P0" and the name "d" are what is left to point at the directory.
    del.insert(1, R"("old_parentid":"P0",)");
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", Chunk(volume_, del)).status, 200);
    auto second = Forwarded(1);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(second[0].Files.size(), 4u);
    std::set<std::string> deleted;
    // Index 0 is the delete record as received, so the loop starts at 1 and covers the three
    // removed rows. The ids go into a set because the order of the removed rows is not part of
    // what is tested.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(second[0].Files[i].Action, "Delete");
        deleted.insert(second[0].Files[i].FileID);
    }
    EXPECT_EQ(deleted, (std::set<std::string>{"D", "F1", "F2"}));
    EXPECT_EQ(Count(volume_), 0);
}

// A full scan's chunk whose rows reached the table before the process ended (or before a failure)
// is run again: marked as such, it replaces its rows and is forwarded; unmarked, every row would be
// a duplicate key and the chunk would never reach the aggregator.
TEST_F(IngestTest, AChunkRunAgainAfterItsRowsWereStoredIsAppliedAndForwarded) {
    listener::ChunkApplier applier(store_.get(), producer_.get());
    const std::string body =
        Chunk(volume_, File("Create", "A", "P0", "a") + "," + File("Create", "B", "P0", "b"));
    auto run = [&](bool again) {
        ingest::ChunkState state;
        state.entry.kind = ingest::ChunkKind::V2;
        state.payload = body;
        state.again = again;
        return ingest::Attempt(applier, state).outcome;
    };
    ASSERT_EQ(run(false), ingest::Outcome::Done);
    ASSERT_EQ(Forwarded(1).size(), 1u);
    EXPECT_EQ(run(false), ingest::Outcome::DeadLetter);
    ASSERT_EQ(run(true), ingest::Outcome::Done);
    const auto forwarded = Forwarded(1);
    ASSERT_EQ(forwarded.size(), 1u);
    ASSERT_EQ(forwarded[0].Files.size(), 2u);
    EXPECT_EQ(forwarded[0].Files[1].FileID, "B");
    EXPECT_EQ(Count(volume_), 2);
}

// A chunk sent again after its answer was lost is answered 200 and neither applied nor forwarded a
// second time, also by a service started since, which knows it from the store's record; a chunk
// that differs in its number or its body is a chunk of its own.
TEST_F(IngestTest, AChunkSentAgainAfterALostAnswerIsNotAppliedTwice) {
    const std::string body = Chunk(volume_, File("Create", "A", "P0", "a"), true);
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", body).status, 200);
    ASSERT_EQ(Forwarded(1).size(), 1u);
    std::string del = File("Delete", "", "", "a");
    del.insert(1, R"("old_parentid":"P0",)");
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", Chunk(volume_, del, true)).status, 200);
    ASSERT_EQ(Forwarded(1).size(), 1u);
    ASSERT_EQ(Count(volume_), 0);

    const auto again = Post("/api/v2/collector/detaileddata", body);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(Log().find("Chunk 1 of volume " + volume_ + " was taken before"), std::string::npos);
    std::string renumbered = body;
    renumbered.replace(renumbered.find(R"("chunkNo":1)"), 11, R"("chunkNo":2)");
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", renumbered).status, 200);
    const auto forwarded = Forwarded(1);
    ASSERT_EQ(forwarded.size(), 1u) << "only the renumbered chunk";
    EXPECT_EQ(forwarded[0].ChunkNo, 2);
    EXPECT_EQ(Count(volume_), 1);

    // A service started since knows the chunks applied from the store's record of them.
    testsupport::TempDir otherJournal;
    config::PoolSettings pool{1, std::chrono::seconds(0)};
    pool.journalDir = otherJournal.Path();
    auto [restarted, err] = cal::NewCAL(pool, nullptr, store_.get());
    ASSERT_FALSE(err) << err.Text();
    const ingest::ChunkKey key{volume_, 99, 1, listener::Digest(body)};
    EXPECT_EQ(restarted->recent->Claim(key), ingest::RecentChunks::Claimed::Taken);
    EXPECT_EQ(restarted->recent->Claim({volume_, 99, 3, listener::Digest(body)}),
              ingest::RecentChunks::Claimed::New);
    restarted->Stop();
}

// The chunk routes at the service's default level, error, and at debug, where each chunk is logged
// whole: the request thread decodes a chunk's records only when it uses them.
class IngestAtLevelTest : public IngestTest, public ::testing::WithParamInterface<std::string> {
  protected:
    // GetParam() can already be used here because gtest sets the parameter before it constructs
    // the test object. The level has to be known this early since it is handed to the base
    // fixture's constructor.
    IngestAtLevelTest() : IngestTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(IngestLevels, IngestAtLevelTest, ::testing::Values("error", "debug"));

TEST_P(IngestAtLevelTest, V1ChunkGetsFreshIdsAndTheVolumesNewestRun) {
    db::SqlDb& store = *store_;
    const std::string agent = "ingest-agent-" + RandomHex(6);
    auto [resid, e1] = store.Scans().InsertWrapperQuery(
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
        auto [run, e2] = store.Scans().InsertWrapperQuery(
            "INSERT INTO runhistory (incrementalscan, resid, starttime, endtime, lastupdatedtime, status, "
            "runsource, "
            "stopsource) VALUES (0, ?, 1, 0, 1, 'running', 'user', '')",
            {resid});
        ASSERT_FALSE(e2);
        auto [vi, e3] = store.Scans().InsertWrapperQuery(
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

// Goes through the ways a chunk can fail in the order they occur: refused while parsing, accepted
// but failing on the worker, and refused because the pool has stopped. Stopping the pool has to
// come last, since no chunk is taken after it.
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
    // Status 200 says only that the chunk was taken for later work. The failure happens on the
    // worker and shows up in the log, which is why the messages are looked for at the end of the
    // test and not in the reply.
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
    // The message of "OK" has already been read, so anything arriving in this half second would be
    // a forward of one of the failed chunks or a second copy.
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

// At the service's default level no chunk is logged, and the request thread of the v2 route only
// checks the records it journals; a record that does not fit is still refused wherever it is.
TEST_P(IngestAtLevelTest, EveryRecordIsCheckedAndEveryRecordApplied) {
    const std::string good = File("Create", "A", "P0", "a");
    // One misfit for each kind of check: a number given as text, a value that is not base64, an
    // object where the field does not take one, and an element that is no object at all. Each is
    // posted behind a good record, so a check that stopped after the first record would let it
    // through.
    const std::string misfits[] = {
        R"({"fileid":"B","inode":"7","action":"Create"})",
        R"({"fileid":"B","xattr":{"user.a":"not base64!"},"action":"Create"})",
        R"({"fileid":"B","efl_id":{"a":1},"action":"Create"})",
        "7",
    };
    for (const auto& misfit : misfits) {
        const auto bad = Post("/api/v2/collector/detaileddata", Chunk(volume_, good + "," + misfit));
        EXPECT_EQ(bad.status, 400) << misfit;
        EXPECT_EQ(bad.body, "Invalid JSON \n") << misfit;
    }
    // Checked, not kept: what is journaled and applied is every record of the body.
    ASSERT_EQ(
        Post("/api/v2/collector/detaileddata", Chunk(volume_, good + "," + File("Create", "B", "P0", "b")))
            .status,
        200);
    auto got = Forwarded(1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Files.size(), 2u);
    EXPECT_EQ(got[0].Files[1].FileID, "B");
    // Four refused chunks each held a good record A as well. Had any of them been applied, A would
    // have been stored before this chunk and its own create of A would have met an existing row.
    EXPECT_EQ(Count(volume_), 2);
    EXPECT_TRUE(reader_->ReadAtLeast(1, std::chrono::milliseconds(200)).empty())
        << "a refused chunk was queued";
    const std::string log = Log();
    EXPECT_NE(log.find("Error while trying to parse JSON . Invalid JSON "), std::string::npos);
    // Compares two truths, so it checks both levels at once: at "error" the text must be missing
    // from the log, and at "debug" it must be there.
    EXPECT_EQ(log.find("Adding file info") == std::string::npos, GetParam() == "error");
}

// At the info level a chunk is logged whole and each record it writes by its file name, unless the
// setting says no: then one line for the chunk, its header and its records counted by action, and
// no file name anywhere.
class ChunkLinesTest : public IngestTest, public ::testing::WithParamInterface<bool> {
  protected:
    ChunkLinesTest() : IngestTest("info") {}
    bool LogChunkFiles() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(ChunkFiles, ChunkLinesTest, ::testing::Bool());

TEST_P(ChunkLinesTest, AChunkIsLoggedByItsHeaderOrItsFiles) {
    const std::string secret = "secret-" + RandomHex(6);
    const std::string files = File("Create", "A", "P0", secret + "-a") + "," +
                              File("Create", "B", "P0", secret + "-b") + "," +
                              File("Modify", "C", "P0", secret + "-c");
    ExpectTakenWhole(volume_, Chunk(volume_, files), 3);
    const std::string log = Log();
    const std::string header = "Adding file info for chunk 1 of volume " + volume_ +
                               ", run 99, full: 3 records (Create 2, Modify 1)";
    if (GetParam()) {
        EXPECT_EQ(log.find(header), std::string::npos) << log;
        EXPECT_NE(log.find("Adding file info for "), std::string::npos) << log;
        EXPECT_NE(log.find("Added File Info with records " + secret + "-c"), std::string::npos) << log;
        return;
    }
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find("Added File Info"), std::string::npos) << log;
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Adding file info", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("level=\"info\" msg=\"" + header + "\"\n"), std::string::npos) << log;
}

// The header line's counts: actions in name order, a record without one, and the actions past
// the named ones counted together.
TEST(ChunkHeaderLine, CountsRecordsByAction) {
    const auto chunkOf = [](std::vector<std::string> actions, bool inc) {
        model::FilesBulkDataJSON chunk;
        chunk.IsInc = inc;
        chunk.RunID = 7;
        chunk.VolID = "v1";
        chunk.ChunkNo = 4;
        std::vector<model::FileJSON> files;
        for (auto& a : actions) {
            model::FileJSON f;
            f.Action = std::move(a);
            f.Name = "never-shown";
            files.push_back(std::move(f));
        }
        chunk.Files = json::Slice<model::FileJSON>(std::move(files));
        return chunk;
    };
    std::vector<std::string> many;
    for (char c = 'a'; c < 'a' + static_cast<char>(api::kMaxActionsNamed) + 2; ++c) many.emplace_back(1, c);
    many.emplace_back("r");
    struct Case {
        std::vector<std::string> actions;
        bool inc;
        std::string line;
    };
    const Case cases[] = {
        {{}, false, "Adding file info for chunk 4 of volume v1, run 7, full: 0 records"},
        {{"Modify", "Create", "Modify", ""},
         true,
         "Adding file info for chunk 4 of volume v1, run 7, incremental: 4 records (no action 1, Create 1, "
         "Modify 2)"},
        {many, false,
         "Adding file info for chunk 4 of volume v1, run 7, full: 19 records (a 1, b 1, c 1, d 1, e 1, f 1, "
         "g 1, "
         "h 1, i 1, j 1, k 1, l 1, m 1, n 1, o 1, p 1, and 3 records of 2 other actions)"},
    };
    for (const auto& c : cases) {
        const std::string line = api::ChunkHeaderLine(chunkOf(c.actions, c.inc));
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(line.find("never-shown"), std::string::npos);
    }
}

// Each of the 250 records has an empty file id and so causes one error. The first 100 are logged
// one by one and the other 150 are summed up in a single line. The chunk as a whole is still
// accepted and forwarded.
TEST_F(IngestTest, RecordErrorLinesOfAChunkAreCapped) {
    std::string files;
    for (int i = 0; i < 250; ++i) files += std::string(i ? "," : "") + File("Create", "", "P0", "f");
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", Chunk(volume_, files)).status, 200);
    // Waiting for the forwarded message makes sure the worker has gone through the records before
    // the log is read; the 200 above comes too early for that.
    ASSERT_EQ(Forwarded(1).size(), 1u);
    const std::string log = Log();
    size_t lines = 0;
    // The search resumes one character behind the start of the last hit, so the same line is not
    // found twice. At the end of the log the condition fails before the increment runs.
    for (size_t at = 0; (at = log.find("FileID can't be empty", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 100u);
    EXPECT_NE(log.find("150 more errors of records of this chunk were not logged"), std::string::npos);
}

// Empty records are 3 bytes on the wire and hundreds decoded: a chunk of them within the record
// limit would still take many times its size while it waits.
// Within the body and record limits a chunk is taken whatever its records cost decoded: a refusal
// is final for an agent. Here 1,001 records of a few bytes each, far smaller than any agent sends.
TEST_F(IngestTest, AChunkWithinTheLimitsIsTakenHoweverSmallItsRecords) {
    std::string files;
    for (int i = 0; i < 1001; ++i) {
        files +=
            std::string(i ? "," : "") + R"({"fileid":"f)" + std::to_string(i) + R"(","action":"Create"})";
    }
    ExpectTakenWhole(volume_, Chunk(volume_, files), 1001);
}

// A volume id that can name no table is refused at the door on both routes: no store would ever take
// the chunk, so an answer of 200 would only set it aside, and 500 would have it sent for ever. The
// reason does not repeat the id, which may be as long as the body.
TEST_F(IngestTest, AVolumeIDThatCanNameNoTableIsRefused) {
    const struct {
        const char* name;
        std::string volume;
        std::string reason;
    } cases[] = {
        {"empty", "", "Invalid volume id: it is empty"},
        {"not a name", "a/b",
         R"(Invalid volume id: only ASCII letters, digits, "-" and "_" can name its table)"},
        // "v2_vol_" and 58 characters: one past what MySQL takes.
        {"too long", std::string(58, 'a'),
         "Invalid volume id: its table name would be 65 characters, more than 64"},
        {"as long as a body", std::string(1 << 20, 'b'),
         "Invalid volume id: its table name would be 1048583 characters, more than 64"},
    };
    for (const char* route : {"/api/v2/collector/detaileddata", "/api/v1/collector/detaileddata"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(route) + ": " + c.name);
            const auto reply = Post(route, Chunk(c.volume, File("Create", "A", "root", "a")));
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, c.reason + "\n");
        }
    }
    EXPECT_EQ(cal_->journal->PendingChunks(), 0u);
    // At the limit the id is taken.
    const std::string longest = "ingest" + RandomHex(26) + std::string(25, 'c');
    cleanup_.push_back("DROP TABLE IF EXISTS `" + db::FileTableName(longest) + "`");
    ASSERT_FALSE(store_->Files().DropAndCreateFileInfoV2ByVolumeId(longest));
    ExpectTakenWhole(longest, Chunk(longest, File("Create", "A", "root", "a")), 1);
}

// The chunk routes share one gate on checking bodies: while its only slot is held, neither route
// takes a chunk or answers, and a refused body gives its slot back to the next one.
TEST_F(IngestTest, ChunkRoutesCheckBodiesOnlyWithASlotOfTheirSharedGate) {
    auto gate = std::make_shared<api::CheckGate>(1, UINT64_MAX, std::chrono::seconds(30));
    api::FileMetadataHandler v2(cal_, Limits(), gate);
    api::FileMetadataV1Handler v1(cal_, Limits(), gate);
    auto serve = [](rest::RestHandler& handler, std::string body) {
        return std::async(std::launch::async, [&handler, body = std::move(body)] {
            rest::BufferedResponse w;
            rest::Request r;
            r.method = "POST";
            r.body = body;
            rest::Serve(handler, w, r);
            return w.Status();
        });
    };
    auto held = gate->Enter();
    auto taken = serve(v2, Chunk(volume_, File("Create", "A", "root", "a")));
    auto refused = serve(v1, "{");
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(refused.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(cal_->journal->PendingChunks(), 0u);
    held->Release();
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refused.get(), 400);
    EXPECT_EQ(taken.get(), 200);
    const auto forwarded = Forwarded(1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].Files.size(), 1u);
}

// The checks at once share the gate's memory: one that does not fit waits its turn, in the order of
// arrival (a smaller one that would fit does not pass a larger one waiting before it), one costing
// more than the whole budget goes in alone, and one whose wait runs out is refused without holding
// up those behind it.
TEST(CheckGate, ChecksShareTheBudgetInTheOrderTheyCame) {
    api::CheckGate gate(4, 100, std::chrono::milliseconds(300));
    auto a = gate.Enter(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(gate.Enter(60)) << "no room came within the wait";
    auto c = gate.Enter(40);
    ASSERT_TRUE(c) << "the refused one no longer stands in the way";
    c->Release();

    api::CheckGate slow(4, 100, std::chrono::seconds(30));
    const auto waiting = [&slow](size_t n) {
        for (int i = 0; i < 2000 && slow.Waiting() != n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return slow.Waiting() == n;
    };
    const auto enter = [&slow](uint64_t bytes) {
        return std::async(std::launch::async, [&slow, bytes] { return slow.Enter(bytes); });
    };
    auto first = slow.Enter(60);
    auto large = enter(80);
    ASSERT_TRUE(waiting(1));
    auto small = enter(10);
    ASSERT_TRUE(waiting(2));
    EXPECT_EQ(small.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "room for it, but a larger check came first";
    first->Release();
    auto largeHeld = large.get();
    auto smallHeld = small.get();
    ASSERT_TRUE(largeHeld && smallHeld);
    auto whole = enter(500);
    ASSERT_TRUE(waiting(1));
    largeHeld->Release();
    EXPECT_EQ(whole.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "it needs all of the budget";
    smallHeld->Release();
    EXPECT_TRUE(whole.get());
}

// A chunk that finds the gate full for longer than its wait is refused for now, with a time to come
// back, and nothing is journaled.
TEST_F(IngestTest, AChunkThatWaitsTooLongForTheGateIsToldToComeBack) {
    auto gate = std::make_shared<api::CheckGate>(1, 1 << 20, std::chrono::milliseconds(200));
    api::FileMetadataHandler handler(cal_, Limits(), gate);
    auto held = gate->Enter();
    rest::BufferedResponse w;
    rest::Request r;
    r.method = "POST";
    r.body = Chunk(volume_, File("Create", "A", "root", "a"));
    rest::Serve(handler, w, r);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(std::string(w.Headers()["Retry-After"]), "5");
    EXPECT_EQ(w.Body(), "Too many chunks being checked, chunk not accepted; retry later \n");
    EXPECT_EQ(cal_->journal->PendingChunks(), 0u);
}

// A journal with room for one small chunk: a chunk that does not fit is refused with a time to come
// back, not taken into memory; one that fits goes through.
class IngestSmallJournalTest : public IngestTest {
  protected:
    // Chosen to lie between the two bodies used below: a chunk of six records must exceed it and a
    // chunk of one record must fit. Making the records of File() or the envelope of Chunk() longer
    // can push the small chunk over it as well.
    uint64_t JournalMaxBytes() const override { return 600; }
};

// The large chunk is the first one this test posts, so it is refused for its own size against the
// 600 bytes and not because others are waiting. The single row at the end shows that none of F0 to
// F5 was kept from the refused body.
TEST_F(IngestSmallJournalTest, AChunkWithoutRoomIsRefusedWithRetryAfter) {
    std::string files;
    for (int i = 0; i < 6; ++i) files += (i ? "," : "") + File("Create", "F" + std::to_string(i), "P0", "f");
    const auto refused = Post("/api/v2/collector/detaileddata", Chunk(volume_, files));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("retry-after"), "5");
    EXPECT_EQ(refused.body, "Too many chunks waiting, chunk not accepted; retry later \n");

    const auto taken =
        Post("/api/v2/collector/detaileddata", Chunk(volume_, File("Create", "F9", "P0", "f9")));
    ASSERT_EQ(taken.status, 200) << taken.body;
    const auto forwarded = Forwarded(1);
    ASSERT_EQ(forwarded.size(), 1u);
    ASSERT_EQ(forwarded[0].Files.size(), 1u);
    EXPECT_EQ(forwarded[0].Files[0].FileID, "F9");
    EXPECT_EQ(Count(volume_), 1);
}

// The journal on a filesystem of its own that the test fills.
class IngestFullDiskTest : public IngestTest {
  protected:
    void SetUp() override {
        if (!fs_.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
        IngestTest::SetUp();
    }
    std::filesystem::path JournalDir() const override { return fs_.Path() / "journal"; }

    testsupport::SmallFilesystem fs_{4 << 20};
};

// A full disk is an outage that ends: the chunk it refuses is answered 503 with a time to come back
// (the agent sends it again), and once room is made the next chunk is taken, without a restart.
TEST_F(IngestFullDiskTest, AChunkWithoutRoomOnDiskIsToldToComeBackAndIntakeResumes) {
    std::string files;
    for (int i = 0; i < 50; ++i) files += (i ? "," : "") + File("Create", "F" + std::to_string(i), "P0", "f");
    fs_.Fill(0);
    const auto refused = Post("/api/v2/collector/detaileddata", Chunk(volume_, files));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.Header("retry-after"), "5");
    EXPECT_EQ(refused.body, "No room to store the chunk, chunk not accepted; retry later \n");
    EXPECT_EQ(cal_->journal->PendingChunks(), 0u);

    fs_.Unfill();
    ExpectTakenWhole(volume_, Chunk(volume_, files), 50);
}

// An operator lists what was set aside and sends a chunk back once its cause is mended: the service
// takes it as from an agent, and only then are its files removed.
TEST_F(IngestTest, DeadLettersAreListedAndReplayed) {
    const testsupport::TempDir dir;
    {
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before the directory is listed. The same holds for the two descriptions
        // below.
        std::ofstream(dir.Path() / "7.chunk") << Chunk(volume_, File("Create", "F1", "P0", "f1"));
        ingest::DeadLetterJSON meta;
        meta.JournalID = 7;
        meta.Volume = volume_;
        meta.Route = "v2";
        meta.ChunkNo = 1;
        meta.Cause = "table missing";
        std::ofstream(dir.Path() / "7.json") << json::Marshal(meta);
        // A description that cannot be parsed, with no chunk file beside it. It must still be
        // listed, with the reason in its Cause, and it comes ahead of letter 7.
        std::ofstream(dir.Path() / "3.json") << "not a description";
    }
    auto [letters, err] = ingest::ListDeadLetters(dir.Path());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(letters.size(), 2u);
    EXPECT_EQ(letters[0].meta.Cause.rfind("description unreadable", 0), 0u) << letters[0].meta.Cause;
    EXPECT_EQ(letters[1].meta.Volume, volume_);
    EXPECT_EQ(letters[1].chunkFile, dir.Path() / "7.chunk");

    auto [client, clientErr] = httpclient::Client::New({});
    ASSERT_FALSE(clientErr);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // The replay with a bad token has to come before the good one, because a replay that succeeds
    // removes the files. A 401 from the service is returned as an error and leaves the chunk in
    // place, so the same letter can be sent again below.
    const errs::Error refused = ingest::ReplayDeadLetter(letters[1], *client, base, "not-a-token");
    EXPECT_NE(refused.Text().find("the service answered 401"), std::string::npos) << refused.Text();
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "7.chunk"));
    // An error converts to true. The description of this letter could not be read, so nothing says
    // which route its chunk belongs to, and the replay fails instead of picking one.
    EXPECT_TRUE(ingest::ReplayDeadLetter(letters[0], *client, base, "x")) << "a letter without a route";

    const std::string token = testsupport::HS256(testsupport::Claims("sauth", "server"));
    ASSERT_FALSE(ingest::ReplayDeadLetter(letters[1], *client, base, token));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "7.chunk"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "7.json"));
    const auto forwarded = Forwarded(1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].Files[0].FileID, "F1");
    EXPECT_EQ(Count(volume_), 1);
}

// Small limits, so that what a chunk may cost can be tried with small chunks.
class IngestLimitsTest : public IngestTest {
  protected:
    using IngestTest::IngestTest;
    // The refusal texts expected below contain these two values as the literals 50 and 20000, so a
    // change here has to be made there too.
    static constexpr size_t kMaxRecords = 50;
    static constexpr size_t kMaxMessage = 20000;
    api::ChunkLimits Limits() const override { return {kMaxRecords}; }
    mq::ProducerOptions ProducerOptions() const override {
        mq::ProducerOptions options;
        options.maxMessageBytes = kMaxMessage;
        return options;
    }
};

class IngestLimitsAtLevelTest : public IngestLimitsTest, public ::testing::WithParamInterface<std::string> {
  protected:
    // The level reaches the base fixture through the constructors that IngestLimitsTest inherits;
    // the two overrides for the small limits apply at both levels.
    IngestLimitsAtLevelTest() : IngestLimitsTest(GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(IngestLevels, IngestLimitsAtLevelTest, ::testing::Values("error", "debug"));

TEST_P(IngestLimitsAtLevelTest, OversizedChunksAreRefusedBeforeAnythingIsQueued) {
    auto records = [](size_t n, const std::string& record) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + record;
        return out;
    };
    const std::string cutShort = Chunk(volume_, records(kMaxRecords + 1, "{}"));
    const struct {
        const char* name;
        std::string body;
        std::string reason;
    } cases[] = {
        {"empty records", Chunk(volume_, records(kMaxRecords + 1, "{}")),
         "Chunk too large: more than 50 records"},
        {"real records", Chunk(volume_, records(kMaxRecords + 1, File("Create", "", "P0", "f"))),
         "Chunk too large: more than 50 records"},
        // Too large is the answer whatever else is wrong with the body.
        {"cut short", cutShort.substr(0, cutShort.size() - 2), "Chunk too large: more than 50 records"},
        {"a field of the wrong type", Chunk(volume_, records(kMaxRecords + 1, R"({"fileid":7})")),
         "Chunk too large: more than 50 records"},
        {"record beyond a message",
         Chunk(volume_, File("Create", "big", "P0", std::string(kMaxMessage, 'n'))),
         "Chunk too large: a record cannot be forwarded in a message of 20000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = Post("/api/v2/collector/detaileddata", c.body);
        EXPECT_EQ(reply.status, 413);
        EXPECT_EQ(reply.body, c.reason + "\n");
    }
    EXPECT_EQ(Count(volume_), 0);
    EXPECT_TRUE(reader_->ReadAtLeast(1, std::chrono::milliseconds(500)).empty());

    // At the limit: accepted.
    ASSERT_EQ(Post("/api/v2/collector/detaileddata",
                   Chunk(volume_, records(kMaxRecords, File("Create", "", "P0", "f"))))
                  .status,
              200);
    EXPECT_EQ(Forwarded(1).size(), 1u);
}

// The body is within the request limits, but its forward is not within one message. The parts
// together must hold all 40 records in their original order, and each part must repeat the volume
// and run id so that it can be read on its own.
TEST_F(IngestLimitsTest, ForwardOverTheMessageLimitGoesAsSeveralMessagesInOrder) {
    std::string files;
    // Each "<" is forwarded as six bytes ("\u003c"): 40 records of about 1.8 KB each.
    for (int i = 0; i < 40; ++i) {
        files +=
            std::string(i ? "," : "") + File("Create", "F" + std::to_string(i), "P0", std::string(250, '<'));
    }
    ASSERT_EQ(Post("/api/v2/collector/detaileddata", Chunk(volume_, files)).status, 200);
    std::vector<std::string> ids;
    std::set<int> partitions;
    size_t messages = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // How many messages the forward is split into is not fixed, so the loop counts records rather
    // than messages. The deadline ends it when a record is missing, and the size check below then
    // reports the failure.
    while (ids.size() < 40 && std::chrono::steady_clock::now() < deadline) {
        for (const auto& m : reader_->ReadAtLeast(1, std::chrono::seconds(1))) {
            ++messages;
            EXPECT_EQ(m.key, std::optional<std::string>("fileInfo"));
            EXPECT_LE(m.value.size(), kMaxMessage);
            partitions.insert(m.partition);
            model::FilesBulkDataJSON part;
            ASSERT_FALSE(json::Unmarshal(m.value, part)) << m.value.substr(0, 200);
            EXPECT_EQ(part.VolID, volume_);
            EXPECT_EQ(part.RunID, 99u);
            for (const auto& f : part.Files) ids.push_back(f.FileID);
        }
    }
    // About 40 times 1.8 KB makes some 72 KB, and with at most 20000 bytes to a message that takes
    // at least 4 of them.
    EXPECT_GE(messages, 4u);
    EXPECT_EQ(partitions.size(), 1u) << "one key, one partition: the parts keep their order";
    ASSERT_EQ(ids.size(), 40u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "F" + std::to_string(i));
    EXPECT_EQ(Count(volume_), 40);
}

// A refused token is answered on the headers alone: the agent's body is never read or held.
TEST_F(IngestTest, BadTokenIsRefusedBeforeTheBodyIsRead) {
    testsupport::RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    const std::string head =
        "POST /api/v2/collector/detaileddata HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer not.a.token\r\n"
        "Content-Length: 60000000\r\n\r\n";
    ASSERT_TRUE(client.Send(head));
    bool closed = false;
    const std::string got = client.ReadAll(std::chrono::seconds(5), closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 401 ", 0), 0u) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_NE(got.find("Token validataion failed"), std::string::npos) << got;
}

// Epoch pairs: stored, replaced, removed by two empty texts or by the remove route, and each set
// forwarded as the agent sent it; a remove forwards nothing.
class EpochTest : public IngestTest {
  protected:
    void SetUp() override {
        IngestTest::SetUp();
        // A skip raised in the base SetUp() leaves only that function, not this one. Without the
        // check the lines below would go on with a fixture that was not set up.
        if (IsSkipped()) return;
        epochVolume_ = "epoch-" + RandomHex(8);
        // Matches by prefix because the tests derive further names from this one, such as "-0" to
        // "-4" for the concurrent rounds.
        cleanup_.push_back("DELETE FROM epochinfo WHERE volumeid LIKE '" + epochVolume_ + "%'");
    }
    static std::string Set(const std::string& volume, const std::string& active,
                           const std::string& inactive) {
        // Spacing and key order the collector would not write: the forward must be the raw body.
        return R"({ "volid": ")" + volume + R"(", "epoch": {"inactive": ")" + inactive + R"(", "active": ")" +
               active + R"("} })";
    }
    // Gives the stored pair as "active|inactive", so that one string comparison covers both
    // columns and a missing row. COALESCE turns a NULL into the word NULL, which keeps it apart
    // from an empty text: an empty active epoch beside "i2" reads "|i2".
    std::string Stored(const std::string& volume) {
        const db::Value args[] = {volume};
        auto [rows, err] = store_->Connections()->Query(
            "SELECT COALESCE(activeepoch, 'NULL'), COALESCE(inactiveepoch, 'NULL') FROM epochinfo WHERE "
            "volumeid=?",
            args);
        if (err) return "error";
        if (!rows->Next()) return "no row";
        return *rows->Text(0).value + "|" + *rows->Text(1).value;
    }
    std::string epochVolume_;
};

TEST_F(EpochTest, SetReplaceAndRemove) {
    const std::string v = epochVolume_;
    const std::string long38(38, 'e');
    struct Step {
        std::string name, path, body;
        int status;
        std::string answer;  // start of the body
        std::string stored;
        bool forwarded;
    };
    const std::vector<Step> steps = {
        {"first set", "/api/v2/collector/setepoch", Set(v, "a1", "i1"), 200, "", "a1|i1", true},
        {"replaced, one text empty", "/api/v2/collector/setepoch", Set(v, "", "i2"), 200, "", "|i2", true},
        {"37 characters", "/api/v2/collector/setepoch", Set(v, long38.substr(1), "i"), 200, "",
         long38.substr(1) + "|i", true},
        {"38 characters are refused, not cut", "/api/v2/collector/setepoch", Set(v, long38, "i"), 500,
         "Error updating epoch ", long38.substr(1) + "|i", false},
        {"two empty texts remove the row", "/api/v2/collector/setepoch", Set(v, "", ""), 200, "", "no row",
         true},
        {"set again", "/api/v2/collector/setepoch", Set(v, "a3", "i3"), 200, "", "a3|i3", true},
        {"remove route", "/api/v1/collector/removeepoch", Set(v, "ignored", ""), 200, "", "no row", false},
        {"remove of a missing row", "/api/v1/collector/removeepoch", Set(v, "", ""), 200, "", "no row",
         false},
        {"not JSON", "/api/v2/collector/setepoch", "{\"volid\":", 400, "Invalid JSON ", "no row", false},
        {"last set", "/api/v2/collector/setepoch", Set(v, "a4", "i4"), 200, "", "a4|i4", true},
    };
    std::vector<std::string> sent;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto reply = Post(s.path, s.body);
        EXPECT_EQ(reply.status, s.status) << reply.body << reply.error;
        EXPECT_EQ(reply.body.rfind(s.answer, 0), 0u) << reply.body;
        EXPECT_EQ(Stored(v), s.stored);
        if (s.forwarded) sent.push_back(s.body);
    }
    // One key, one partition: the messages come in order, and nothing stands between them.
    const auto got = reader_->ReadAtLeast(sent.size(), std::chrono::seconds(20));
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, std::optional<std::string>("epoch"));
        EXPECT_EQ(got[i].value, sent[i]);
    }
    auto [epoch, err] = store_->Epochs().GetEpoch(v);
    EXPECT_FALSE(err);
    EXPECT_EQ(epoch.Active, "a4");
    EXPECT_EQ(epoch.Inactive, "i4");
    auto [none, noneErr] = store_->Epochs().GetEpoch(v + "-none");
    EXPECT_FALSE(noneErr) << "a volume without a pair has two empty texts";
    EXPECT_EQ(none.Active + none.Inactive, "");
}

// Four sets race for a volume that has no row yet, the moment when each of them may find nothing
// and try to insert. Every round takes a new volume name so that the race for the first insert is
// run again.
TEST_F(EpochTest, ConcurrentFirstSetsBothSucceed) {
    for (int round = 0; round < 5; ++round) {
        const std::string v = epochVolume_ + "-" + std::to_string(round);
        std::vector<std::future<testsupport::HttpReply>> replies;
        for (int i = 0; i < 4; ++i) {
            // The async policy gives each post its own thread; with the default policy the calls
            // could be put off until get() and then run one after another.
            replies.push_back(std::async(std::launch::async, [this, v, i] {
                return Post("/api/v2/collector/setepoch", Set(v, "a" + std::to_string(i), "i"));
            }));
        }
        for (auto& r : replies) EXPECT_EQ(r.get().status, 200);
        // Any of "a0" to "a3" may have been written last, so only the first letter is compared. It
        // is enough to tell a pair from the texts "error" and "no row" that Stored() returns
        // otherwise.
        EXPECT_EQ(Stored(v).substr(0, 1), "a");
    }
}

TEST(EpochStatements, SqlServerUpsertsUnderAKeyRangeLock) {
    const db::SqlDb my(db::DatastoreType::MySQL, nullptr);
    const db::SqlDb ms(db::DatastoreType::MSSQL, nullptr);
    EXPECT_NE(my.Epochs().EpochUpsertStatement().find("ON DUPLICATE KEY UPDATE"), std::string::npos);
    const std::string merge = ms.Epochs().EpochUpsertStatement();
    EXPECT_EQ(merge.rfind("MERGE epochinfo WITH (HOLDLOCK) ", 0), 0u);
    EXPECT_EQ(merge.back(), ';') << "SQL Server requires MERGE to end with a semicolon";
    EXPECT_EQ(std::count(merge.begin(), merge.end(), '?'), 3);
}

// Scan statuses through the current routes: stored with the run ids the agent sent and forwarded
// as sent, unknown keys included.
class StatusTest : public IngestTest {
  protected:
    void SetUp() override {
        IngestTest::SetUp();
        if (IsSkipped()) return;
        tag_ = "status-" + RandomHex(8);
        AddAgentWithRun(tag_);
    }
    // The description is made from the status, so a row shows whether both columns were written
    // together. run_ is a text but goes in without quotes, as a JSON number. agentVersion is not
    // among the columns that Rows() reads and shows up only in the forwarded body.
    std::string Status(const std::string& agent, const std::string& volume, const std::string& status,
                       int64_t end) const {
        return R"({"agentName":")" + agent + R"(","volumeID":")" + volume + R"(","volumeName":"Vol 1",)" +
               R"("runid":7,"scannerrunid":)" + run_ + R"(,"startTime":100,"endTime":)" +
               std::to_string(end) + R"(,"status":")" + status + R"(","description":"d-)" + status +
               R"(","agentVersion":"9.1"})";
    }
    // Joins the eight columns with "|" and the rows with ";", so a whole table state can be
    // compared as one string. The order by status makes the result repeatable when a volume has
    // several rows.
    std::string Rows(const std::string& volume) {
        const db::Value args[] = {volume};
        auto [rows, err] = store_->Connections()->Query(
            "SELECT resid, volumename, runid, scannerrunid, starttime, endtime, status, description FROM "
            "volumescansummary WHERE volumeid=? ORDER BY status",
            args);
        if (err) return "error: " + err.Text();
        std::string out;
        while (rows->Next()) {
            if (!out.empty()) out += ";";
            for (int i = 0; i < 8; ++i) out += (i ? "|" : "") + rows->Text(i).value.value_or("NULL");
        }
        return out;
    }
    std::string tag_;
};

TEST_F(StatusTest, InsertAndUpdateThroughTheCurrentRoutes) {
    const std::string agent = tag_ + "-agent";
    const std::string v = tag_ + "-vol";
    // The part of the row that no step may change: resid, name, the two run ids and the start
    // time. Each step appends its end time, status and description, for example
    // "500|completed|d-completed".
    const std::string row = std::to_string(resid_) + "|Vol 1|7|" + run_ + "|100|";
    struct Step {
        std::string name, path, body;
        int status;
        std::string answer;
        std::string rows;
        bool forwarded;
    };
    // The update names an agent, "anyone", that the test never registered, and still succeeds with
    // the row's resid unchanged, whereas an insert for an unregistered agent fails. An update that
    // finds no row is answered with 200 and forwarded too.
    const std::vector<Step> steps = {
        {"insert", "/api/v2/collector/volstatus", Status(agent, v, "running", 0), 200, "",
         row + "0|running|d-running", true},
        {"update", "/api/v2/collector/updatestatus", Status("anyone", v, "completed", 500), 200, "",
         row + "500|completed|d-completed", true},
        {"update without a row", "/api/v2/collector/updatestatus", Status(agent, v + "-none", "failed", 9),
         200, "", row + "500|completed|d-completed", true},
        {"unregistered agent", "/api/v2/collector/volstatus", Status(tag_ + "-nobody", v, "queued", 0), 500,
         "Database error ", row + "500|completed|d-completed", false},
        {"not JSON", "/api/v2/collector/volstatus", "{\"agentName\":", 400, "Invalid JSON ",
         row + "500|completed|d-completed", false},
    };
    std::vector<std::string> sent;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto reply = Post(s.path, s.body);
        EXPECT_EQ(reply.status, s.status) << reply.body << reply.error;
        EXPECT_EQ(reply.body.rfind(s.answer, 0), 0u) << reply.body;
        EXPECT_EQ(Rows(v), s.rows);
        if (s.forwarded) sent.push_back(s.body);
    }
    const auto got = reader_->ReadAtLeast(sent.size(), std::chrono::seconds(20));
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, std::optional<std::string>("status"));
        EXPECT_EQ(got[i].value, sent[i]) << "forwarded as sent";
    }
}

TEST_F(StatusTest, BulkUpdateOfARun) {
    struct Case {
        std::string name;
        model::ScannerRunUpdate update;
        std::vector<std::string> statuses;
        std::string sql;  // empty: no statement
        size_t args;
    };
    model::ScannerRunUpdate statusAndEnd;
    statusAndEnd.ScannerRunID = static_cast<uint32_t>(std::stoul(run_));
    statusAndEnd.StatusRequiresModification = true;
    statusAndEnd.Status = "stopped";
    statusAndEnd.EndTimeRequiresModification = true;
    statusAndEnd.EndTime = 900;
    model::ScannerRunUpdate all = statusAndEnd;
    all.DescriptionRequiresModification = true;
    all.Description = "by the job manager";
    model::ScannerRunUpdate lastUpdateOnly = statusAndEnd;
    lastUpdateOnly.StatusRequiresModification = false;
    lastUpdateOnly.EndTimeRequiresModification = false;
    lastUpdateOnly.LastUpdateTimeRequiresModification = true;
    const std::vector<Case> cases = {
        {"no filter",
         statusAndEnd,
         {},
         "UPDATE volumescansummary SET status=?, endtime=? WHERE scannerrunid=?",
         3},
        {"one filter",
         all,
         {"running"},
         "UPDATE volumescansummary SET status=?, description=?, endtime=? WHERE scannerrunid=? AND status=?",
         5},
        {"two filters",
         statusAndEnd,
         {"running", "queued"},
         "UPDATE volumescansummary SET status=?, endtime=? WHERE scannerrunid=? AND status IN (?,?)",
         5},
        {"no column of this table to change", lastUpdateOnly, {"running"}, "", 0},
    };
    for (const auto& c : cases) {
        const auto st = db::ScanStore::VolumeScanSummaryUpdate(c.update, c.statuses);
        EXPECT_EQ(st.sql, c.sql) << c.name;
        EXPECT_EQ(st.args.size(), c.sql.empty() ? 0 : c.args) << c.name;
    }

    // Against the table: only the run's rows in the filtered states change.
    const std::string v = tag_ + "-bulk";
    for (const std::string state : {"running", "queued", "completed"}) {
        model::VolumeScanStatus s;
        s.VolumeID = v;
        s.VolumeName = "Vol 1";
        s.RunID = 7;
        s.ScannerRunID = statusAndEnd.ScannerRunID;
        s.StartTime = 100;
        s.Status = state;
        ASSERT_FALSE(store_->Scans().AddVolumeScanSummary(s, resid_));
    }
    EXPECT_FALSE(store_->Scans().UpdateVolumeScanSummaryWithParams(statusAndEnd, {"running", "queued"}));
    EXPECT_FALSE(store_->Scans().UpdateVolumeScanSummaryWithParams(lastUpdateOnly, {}));
    const std::string row = std::to_string(resid_) + "|Vol 1|7|" + run_ + "|100|";
    EXPECT_EQ(Rows(v), row + "0|completed|;" + row + "900|stopped|;" + row + "900|stopped|");
}

}  // namespace
