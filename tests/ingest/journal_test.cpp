#include "ingest/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/small_fs.h"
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
    // Each segment's size, by name.
    static std::map<std::string, uintmax_t> Sizes(const std::filesystem::path& dir) {
        std::map<std::string, uintmax_t> out;
        for (const auto& f : std::filesystem::directory_iterator(dir))
            if (f.path().extension() == ".jrn") out[f.path().filename().string()] = f.file_size();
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
    // A volume's reset comes back in its place among the volume's chunks.
    ASSERT_FALSE(j->Append(ChunkKind::Reset, "vol-a", "vol-a", Soon()).err);
    // Chunks replayed and done in this run stay done.
    for (const auto& e : pending) ASSERT_FALSE(j->Done(e));
    ASSERT_FALSE(j->Flush());
    j.reset();
    j = Open(pending);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(Payload(*j, pending[0]), "third");
    EXPECT_EQ(pending[1].kind, ChunkKind::Reset);
    EXPECT_EQ(Payload(*j, pending[1]), "vol-a");
}

// Thirty chunks of 60 bytes in segments of twelve: each record is 85 bytes after a seal of 40.
constexpr int kChunks = 30;
constexpr uint64_t kSealBytes = 40;
constexpr uint64_t kRecordBytes = 85;
std::string ChunkPayload(int i) {
    std::string p = "chunk-" + std::to_string(i);
    p.resize(60, '.');
    return p;
}
uint64_t RecordOffset(int inSegment) { return kSealBytes + kRecordBytes * inSegment; }

void FlipBytes(const std::filesystem::path& file, uint64_t at, size_t n, unsigned char mask = 0xff) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    for (size_t i = 0; i < n; ++i) {
        f.seekg(static_cast<std::streamoff>(at + i));
        const int c = f.get();
        f.seekp(static_cast<std::streamoff>(at + i));
        f.put(static_cast<char>(c ^ mask));
    }
}

// Damage anywhere is stepped over to the next whole record: every chunk after it comes back, and the
// bytes lost are reported in a DATALOSS line and counted. Only a last record cut short in the newest
// segment, the trace of an append that a crash cut off and that never returned, is passed over with
// a warning. "crash" copies the files while the journal is open, as a kill would leave them; without
// it the journal was closed first.
TEST_F(JournalTest, DamageIsSteppedOverAndEveryLostByteReported) {
    struct Case {
        const char* name;
        bool crash;
        std::function<void(const std::filesystem::path& dir)> damage;
        std::set<int> lost;
        const char* line;  // in the log
        uint64_t damagedBytes;
    };
    const auto seg = [](const std::filesystem::path& dir, int n) {
        return dir / (std::to_string(n) + ".jrn");
    };
    const Case cases[] = {
        {"torn tail after a crash",
         true,
         [&](const auto& dir) { std::filesystem::resize_file(seg(dir, 3), RecordOffset(6) - 3); },
         {29},
         "ends in an incomplete record at offset 465 (82 bytes); it was never acknowledged",
         0},
        {"zeros past the last record after a crash",
         true,
         [&](const auto& dir) {
             std::ofstream(seg(dir, 3), std::ios::binary | std::ios::app) << std::string(100, '\0');
         },
         {},
         "ends in an incomplete record at offset 550 (100 bytes)",
         0},
        {"16 bytes flipped in the newest segment",
         true,
         [&](const auto& dir) { FlipBytes(seg(dir, 3), RecordOffset(2) + 30, 16); },
         {26},
         "3.jrn is damaged at offset 210; 85 bytes skipped",
         kRecordBytes},
        // It runs past the end as a torn record does, but all of it is there.
        {"the payload length of the last record",
         true,
         [&](const auto& dir) { FlipBytes(seg(dir, 3), RecordOffset(5) + 11, 1, 0x01); },
         {29},
         "3.jrn is damaged at offset 465; 85 bytes skipped",
         kRecordBytes},
        {"the volume length of the last record",
         true,
         [&](const auto& dir) { FlipBytes(seg(dir, 3), RecordOffset(5) + 6, 1, 0x40); },
         {29},
         "3.jrn is damaged at offset 465; 85 bytes skipped",
         kRecordBytes},
        {"a bit of a record's magic",
         true,
         [&](const auto& dir) { FlipBytes(seg(dir, 3), RecordOffset(1), 1, 0x01); },
         {25},
         "3.jrn is damaged at offset 125; 85 bytes skipped",
         kRecordBytes},
        {"a byte of an older segment",
         true,
         [&](const auto& dir) { FlipBytes(seg(dir, 1), RecordOffset(5) + 30, 1); },
         {5},
         "1.jrn is damaged at offset 465; 85 bytes skipped",
         kRecordBytes},
        {"the last segment cut to half after a stop",
         false,
         [&](const auto& dir) { std::filesystem::resize_file(seg(dir, 3), RecordOffset(6) / 2); },
         {26, 27, 28, 29},
         "3.jrn ends at offset 275, 275 bytes short",
         RecordOffset(6) - RecordOffset(2)},
        {"a segment missing between two",
         false,
         [&](const auto& dir) { std::filesystem::remove(seg(dir, 2)); },
         {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23},
         "2.jrn is missing; 1060 bytes lost",
         RecordOffset(12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = dir_.Path() / std::to_string(&c - cases);
        const auto copy = dir.string() + "-copy";
        std::vector<Entry> pending;
        {
            auto [j, err] = Journal::Open({dir, 1 << 20, 1000}, pending);
            ASSERT_FALSE(err) << err.Text();
            Entry last;
            for (int i = 0; i < kChunks; ++i) {
                auto e = j->Append(ChunkKind::V2, "v", ChunkPayload(i), Soon());
                ASSERT_FALSE(e.err);
                last = e.value;
            }
            // The layout the cases assume.
            ASSERT_EQ(last.segment, 3u);
            ASSERT_EQ(last.offset, RecordOffset(5) + 24 + 1);
            if (c.crash) std::filesystem::copy(dir, copy);
        }
        if (!c.crash) std::filesystem::copy(dir, copy);
        std::filesystem::remove(std::filesystem::path(copy) / ingest::kLockFile);
        c.damage(copy);
        log_.Clear();
        auto [j, err] = Journal::Open({copy, 1 << 20, 1000}, pending);
        ASSERT_FALSE(err) << err.Text();
        std::vector<std::string> want;
        for (int i = 0; i < kChunks; ++i)
            if (c.lost.count(i) == 0) want.push_back(ChunkPayload(i));
        std::vector<std::string> got;
        for (const auto& e : pending) got.push_back(Payload(*j, e));
        EXPECT_EQ(got, want);
        EXPECT_NE(log_.Text().find(c.line), std::string::npos) << log_.Text();
        EXPECT_EQ(log_.Text().find("DATALOSS") != std::string::npos, c.damagedBytes > 0) << log_.Text();
        EXPECT_EQ(j->DamagedBytes(), c.damagedBytes);
    }
}

// Ids never repeat, however many starts find an empty journal: a dead letter named by one can never
// meet another's name.
TEST_F(JournalTest, IdsGoOnAcrossStartsWithNothingLeft) {
    std::vector<Entry> pending;
    uint64_t last = 0;
    for (int start = 0; start < 3; ++start) {
        auto j = Open(pending);
        ASSERT_TRUE(pending.empty());
        auto e = j->Append(ChunkKind::V2, "v", "p", Soon());
        ASSERT_FALSE(e.err);
        EXPECT_GT(e.value.id, last);
        last = e.value.id;
        ASSERT_FALSE(j->Done(e.value));
        j.reset();
        // A start with no traffic in between.
        Open(pending).reset();
    }
}

// One process per journal directory: a second opening fails at once, naming the directory, and
// leaves the first one's segments alone.
TEST_F(JournalTest, ASecondOpeningOfADirectoryFails) {
    std::vector<Entry> pending;
    auto j = Open(pending);
    auto kept = j->Append(ChunkKind::V2, "v", "kept", Soon());
    ASSERT_FALSE(kept.err);
    const auto before = Segments();
    std::vector<Entry> other;
    auto [second, err] = Journal::Open({dir_.Path(), 1 << 20, 0}, other);
    ASSERT_TRUE(err);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(err.Text().find(dir_.Path().string() + " is in use by another process"), std::string::npos)
        << err.Text();
    EXPECT_EQ(Segments(), before);
    EXPECT_EQ(Payload(*j, kept.value), "kept");
    ASSERT_FALSE(j->Append(ChunkKind::V2, "v", "after", Soon()).err);
    j.reset();
    auto again = Open(pending);
    EXPECT_EQ(pending.size(), 2u);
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

// A full filesystem is an outage that ends: an append that finds no room is refused and leaves the
// segment as it was, a done record that cannot be written waits for room, the next append goes in
// once room is made, and an opening on a full disk gives back what was left. Segments begun short of
// room are small, so that what is done is given back while the disk is nearly full.
TEST_F(JournalTest, AFullDiskRefusesAppendsUntilRoomComesBack) {
    testsupport::SmallFilesystem fs(8 << 20);
    if (!fs.Mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto dir = fs.Path() / "journal";
    const std::string body(100 << 10, 'c');
    std::vector<Entry> pending;
    {
        // With the default 64 MB segments this would fill the disk with one segment it never gave back.
        auto [j, err] = Journal::Open({dir, 2048ull << 20, 64 << 20}, pending);
        ASSERT_FALSE(err) << err.Text();
        for (int i = 0; i < 300; ++i) {
            auto e = j->Append(ChunkKind::V2, "v", body, Soon());
            ASSERT_FALSE(e.err) << "append " << i << ": " << e.err.Text();
            ASSERT_FALSE(j->Done(e.value));
        }
        EXPECT_LT(j->DiskBytes(), 4u << 20);

        auto kept = j->Append(ChunkKind::V2, "v", "kept", Soon());
        ASSERT_FALSE(kept.err);
        fs.Fill(50 << 10);
        const auto sizes = Sizes(dir);
        auto refused = j->Append(ChunkKind::V2, "v", body, Soon());
        EXPECT_EQ(refused.err.Text(), ingest::kJournalNoSpace);
        EXPECT_EQ(Sizes(dir), sizes) << "the failed append is cut off again";
        // Written now or, where even its few bytes find no room, with the next record that can be.
        fs.Fill(0);
        (void)j->Done(kept.value);

        fs.Unfill();
        auto later = j->Append(ChunkKind::V2, "v", "later", Soon());
        ASSERT_FALSE(later.err) << later.err.Text();
        fs.Fill(0);
    }
    // A start on the full disk: what was left comes back, "kept" done by the record written late.
    log_.Clear();
    auto [opened, err] = Journal::Open({dir, 2048ull << 20, 64 << 20}, pending);
    ASSERT_FALSE(err) << err.Text();
    auto j = std::move(opened);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(Payload(*j, pending[0]), "later");
    EXPECT_EQ(log_.Text().find("DATALOSS"), std::string::npos) << log_.Text();
    EXPECT_EQ(j->Append(ChunkKind::V2, "v", body, Soon()).err.Text(), ingest::kJournalNoSpace);
    // Its done record waits for room, and is written before the next chunk once there is some.
    (void)j->Done(pending[0]);
    fs.Unfill();
    ASSERT_FALSE(j->Append(ChunkKind::V2, "v", "last", Soon()).err);
    j.reset();
    auto [reopened, reopenErr] = Journal::Open({dir, 2048ull << 20, 64 << 20}, pending);
    ASSERT_FALSE(reopenErr) << reopenErr.Text();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(Payload(*reopened, pending[0]), "last");
}

// The size cap holds under appends from many threads while chunks are done and segments begin and
// go: an append that begins a segment waits for a flush, and others append meanwhile.
TEST_F(JournalTest, TheCapHoldsWhileSegmentsComeAndGo) {
    constexpr uint64_t kCap = 20000;
    std::vector<Entry> pending;
    auto j = Open(pending, kCap, 2000);
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Entry> toFinish;
    constexpr int kAppenders = 16;
    std::atomic<int> appenders{kAppenders};
    std::atomic<uint64_t> most{0};
    std::thread finisher([&] {
        for (;;) {
            std::unique_lock lock(mu);
            cv.wait_for(lock, 1ms, [&] { return !toFinish.empty() || appenders == 0; });
            if (toFinish.empty()) {
                if (appenders == 0) return;
                continue;
            }
            const Entry e = toFinish.front();
            toFinish.pop_front();
            lock.unlock();
            // Slower than the appends: the journal is at its cap most of the time.
            std::this_thread::sleep_for(200us);
            EXPECT_FALSE(j->Done(e));
            uint64_t seen = j->DiskBytes();
            for (uint64_t m = most; seen > m && !most.compare_exchange_weak(m, seen);) {
            }
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kAppenders; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                auto e = j->Append(ChunkKind::V2, "v", std::string(900, 'c'),
                                   std::chrono::steady_clock::now() + 30s);
                EXPECT_FALSE(e.err) << e.err.Text();
                const uint64_t seen = j->DiskBytes();
                for (uint64_t m = most; seen > m && !most.compare_exchange_weak(m, seen);) {
                }
                std::lock_guard lock(mu);
                if (!e.err) toFinish.push_back(e.value);
                cv.notify_one();
            }
            --appenders;
        });
    }
    for (auto& t : threads) t.join();
    cv.notify_one();
    finisher.join();
    EXPECT_LE(most.load(), kCap);
    uintmax_t onDisk = 0;
    for (const auto& f : Segments())
        if (f.extension() == ".jrn") onDisk += std::filesystem::file_size(f);
    EXPECT_EQ(onDisk, j->DiskBytes());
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
