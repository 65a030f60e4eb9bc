// The keys of chunks taken lately: what a second sending of the same chunk is told, within the
// window and the count, and after its volume's reset.

#include "ingest/recent_chunks.h"

#include <gtest/gtest.h>

namespace {

using ingest::ChunkKey;
using ingest::RecentChunks;
using Claimed = RecentChunks::Claimed;
using namespace std::chrono_literals;

TEST(RecentChunks, ASecondSendingIsKnownUntilTheWindowOrTheCountOrTheResetEndsIt) {
    const auto t0 = RecentChunks::Clock::time_point{} + 1000h;
    const ChunkKey a{"vol", 7, 1, "d1"};
    RecentChunks recent(60s, 3);
    EXPECT_EQ(recent.Claim(a, t0), Claimed::New);
    EXPECT_EQ(recent.Claim(a, t0), Claimed::Claimed) << "its first sending is not yet stored";
    recent.Release(a);
    EXPECT_EQ(recent.Claim(a, t0), Claimed::New) << "a sending that was refused is not known";
    recent.Taken(a);
    EXPECT_EQ(recent.Claim(a, t0 + 59s), Claimed::Taken);

    // Every part of the key counts.
    for (const ChunkKey& other :
         {ChunkKey{"vol2", 7, 1, "d1"}, ChunkKey{"vol", 8, 1, "d1"}, ChunkKey{"vol", 7, 2, "d1"},
          ChunkKey{"vol", 7, 1, "d2"}, ChunkKey{"vol", 7, 1, "d1", ingest::ChunkKind::V1}}) {
        RecentChunks fresh(60s, 10);
        fresh.Claim(a, t0);
        fresh.Taken(a);
        EXPECT_EQ(fresh.Claim(other, t0), Claimed::New) << other.volume << other.runID << other.chunkNo;
    }

    EXPECT_EQ(recent.Claim(a, t0 + 60s), Claimed::New) << "the window has passed";
    recent.Taken(a);
    for (int64_t n = 2; n <= 4; ++n) {
        EXPECT_EQ(recent.Claim({"vol", 7, n, "d"}, t0 + 61s), Claimed::New);
    }
    EXPECT_EQ(recent.Size(), 3u);
    EXPECT_EQ(recent.Claim(a, t0 + 61s), Claimed::New) << "the oldest went first";
    recent.Taken(a);

    recent.ForgetVolume("vol");
    EXPECT_EQ(recent.Claim(a, t0 + 62s), Claimed::New) << "a chunk of the volume's next scan";

    // Keys known from before a start keep their age.
    RecentChunks loaded(60s, 10);
    loaded.Remember(a, 50s, t0);
    loaded.Remember({"vol", 7, 2, "d"}, 70s, t0);
    EXPECT_EQ(loaded.Claim(a, t0 + 5s), Claimed::Taken);
    EXPECT_EQ(loaded.Claim(a, t0 + 10s), Claimed::New);
    EXPECT_EQ(loaded.Claim({"vol", 7, 2, "d"}, t0), Claimed::New);
}

}  // namespace
