#include "ingest/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using ingest::ChunkKind;
using ingest::Entry;
using ingest::Journal;
using namespace std::chrono_literals;

auto Soon() { return std::chrono::steady_clock::now() + 2s; }

class JournalTest : public ::testing::Test {
  protected:
    std::unique_ptr<Journal> Open(std::vector<Entry>& pending, uint64_t maxBytes = 1 << 20,
                                  uint64_t segmentBytes = 0) {
        auto [j, err] = Journal::Open({dir_.Path(), maxBytes, segmentBytes}, pending);
        EXPECT_FALSE(err) << err.Text();
        return std::move(j);
    }
    std::string Payload(Journal& j, const Entry& e) {
        std::string out;
        EXPECT_FALSE(j.Read(e, out));
        return out;
    }
    std::vector<std::filesystem::path> Segments() {
        std::vector<std::filesystem::path> out;
        for (const auto& f : std::filesystem::directory_iterator(dir_.Path())) out.push_back(f.path());
        std::sort(out.begin(), out.end());
        return out;
    }

    testsupport::TempDir dir_;
    testsupport::LogCapture log_;
};

// What was appended and not marked done comes back after a reopen, in order, with its bytes, its
// route and its volume; ids go on growing past the old ones.
TEST_F(JournalTest, ReopenGivesBackWhatIsNotDone) {
    std::vector<Entry> pending;
    uint64_t lastID = 0;
    {
        auto j = Open(pending);
        ASSERT_TRUE(pending.empty());
        auto a = j->Append(ChunkKind::V2, "vol-a", "first", Soon());
        auto b = j->Append(ChunkKind::V1, "vol-b", "second", Soon());
        auto c = j->Append(ChunkKind::V2, "vol-a", std::string(100000, 'x'), Soon());
        ASSERT_FALSE(a.err || b.err || c.err);
        EXPECT_EQ(Payload(*j, b.value), "second");
        ASSERT_FALSE(j->Done(a.value));
        EXPECT_EQ(j->PendingChunks(), 2u);
        lastID = c.value.id;
    }
    auto j = Open(pending);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].volume, "vol-b");
    EXPECT_EQ(pending[0].kind, ChunkKind::V1);
    EXPECT_EQ(Payload(*j, pending[0]), "second");
    EXPECT_EQ(pending[1].volume, "vol-a");
    EXPECT_EQ(Payload(*j, pending[1]), std::string(100000, 'x'));
    auto d = j->Append(ChunkKind::V2, "vol-a", "third", Soon());
    ASSERT_FALSE(d.err);
    EXPECT_GT(d.value.id, lastID);
    // Chunks replayed and done in this run stay done.
    for (const auto& e : pending) ASSERT_FALSE(j->Done(e));
    j.reset();
    j = Open(pending);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(Payload(*j, pending[0]), "third");
}

// A crash in the middle of an append leaves a partial record at the end of the newest segment: it
// was never acknowledged, so it is dropped with a warning. Damage anywhere else loses what was
// acknowledged, and says so.
TEST_F(JournalTest, DamagedRecords) {
    struct Case {
        const char* name;
        bool tail;  // cut the newest segment short, or flip a payload byte of the older one
        const char* wantPayload;
        const char* wantLine;
    };
    const Case cases[] = {
        {"torn tail", true, "one", "ends in an incomplete record"},
        {"corrupt older segment", false, "two-two", "DATALOSS: journal segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : Segments()) std::filesystem::remove(f);
        log_.Clear();
        std::vector<Entry> pending;
        {
            // One record per segment.
            auto j = Open(pending, 1 << 20, 10);
            ASSERT_FALSE(j->Append(ChunkKind::V2, "v", "one", Soon()).err);
            ASSERT_FALSE(j->Append(ChunkKind::V2, "v", "two-two", Soon()).err);
        }
        const auto segments = Segments();
        ASSERT_EQ(segments.size(), 2u);
        if (c.tail) {
            std::filesystem::resize_file(segments[1], std::filesystem::file_size(segments[1]) - 3);
        } else {
            std::fstream f(segments[0], std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(26);  // a byte of the payload, after the header and the volume
            f.put('#');
        }
        auto j = Open(pending);
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(Payload(*j, pending[0]), c.wantPayload);
        EXPECT_NE(log_.Text().find(c.wantLine), std::string::npos) << log_.Text();
        EXPECT_EQ(log_.Text().find(c.tail ? "DATALOSS" : "incomplete record"), std::string::npos);
    }
}

// Space comes back oldest segment first, and only when every older segment is done too: a newer
// segment can hold the done records of an older one's chunks.
TEST_F(JournalTest, SegmentsAreRemovedOldestFirst) {
    std::vector<Entry> pending;
    auto j = Open(pending, 1 << 20, 1000);
    const std::string body(600, 'b');
    auto first = j->Append(ChunkKind::V2, "v", body, Soon());   // segment 1
    auto second = j->Append(ChunkKind::V2, "v", body, Soon());  // segment 1, now past its size
    auto third = j->Append(ChunkKind::V2, "w", body, Soon());   // segment 2
    ASSERT_FALSE(first.err || second.err || third.err);
    ASSERT_NE(first.value.segment, third.value.segment);
    ASSERT_FALSE(j->Done(second.value));
    ASSERT_FALSE(j->Done(third.value));
    EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "2.jrn")) << "held by the older live chunk";
    const uint64_t before = j->DiskBytes();
    ASSERT_FALSE(j->Done(first.value));
    EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "1.jrn"));
    EXPECT_LT(j->DiskBytes(), before);
    j.reset();
    j = Open(pending);
    EXPECT_TRUE(pending.empty());
}

// At its cap the journal makes an append wait for room, and refuses it once the wait is over; a
// chunk larger than the cap is refused at once.
TEST_F(JournalTest, FullJournalWaitsThenRefuses) {
    std::vector<Entry> pending;
    auto j = Open(pending, 4000, 1000);
    const std::string body(900, 'f');
    std::vector<Entry> held;
    for (;;) {
        auto e = j->Append(ChunkKind::V2, "v", body, std::chrono::steady_clock::now());
        if (e.err) {
            EXPECT_EQ(e.err.Text(), ingest::kJournalFull);
            break;
        }
        held.push_back(e.value);
        ASSERT_LT(held.size(), 10u) << "the cap was never reached";
    }
    EXPECT_LE(j->DiskBytes(), 4000u);
    EXPECT_EQ(j->Append(ChunkKind::V2, "v", std::string(5000, 'x'), Soon()).err.Text(), ingest::kJournalFull);

    // A waiting append goes in once the oldest chunks are done.
    std::thread freeing([&] {
        std::this_thread::sleep_for(50ms);
        for (const auto& e : held) EXPECT_FALSE(j->Done(e));
    });
    auto late = j->Append(ChunkKind::V2, "v", body, std::chrono::steady_clock::now() + 10s);
    freeing.join();
    EXPECT_FALSE(late.err) << late.err.Text();
}

// Appends from many threads share flushes; each gets its own id and every one is there after a
// reopen.
TEST_F(JournalTest, ConcurrentAppendsAreAllKept) {
    std::vector<Entry> pending;
    std::set<uint64_t> ids;
    {
        auto j = Open(pending, 64 << 20, 4096);
        std::mutex mu;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    auto e = j->Append(ChunkKind::V2, "v" + std::to_string(t), std::to_string(t * 1000 + i),
                                       Soon());
                    ASSERT_FALSE(e.err);
                    std::lock_guard lock(mu);
                    ids.insert(e.value.id);
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(ids.size(), 320u);
    auto j = Open(pending);
    ASSERT_EQ(pending.size(), 320u);
    // Each thread's chunks come back in the order it appended them.
    std::vector<int> last(8, -1);
    for (const auto& e : pending) {
        const int value = std::stoi(Payload(*j, e));
        const int t = value / 1000;
        EXPECT_EQ(e.volume, "v" + std::to_string(t));
        EXPECT_GT(value % 1000, last[t]);
        last[t] = value % 1000;
    }
}

TEST(Crc32, KnownValue) {
    // The standard check value of CRC-32/ISO-HDLC.
    EXPECT_EQ(ingest::Crc32("123456789"), 0xcbf43926u);
}

}  // namespace
