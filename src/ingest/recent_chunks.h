#pragma once
// The chunks taken lately, so that one an agent sends again after its answer was lost (the
// connection dropped, or the service stopped before it answered) is answered without being applied
// a second time. A chunk is known by its volume, its scan run, its number and a digest of its body.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ingest/journal.h"

namespace ingest {

struct ChunkKey {
    std::string volume;
    uint32_t runID = 0;
    int64_t chunkNo = 0;
    std::string digest;  // hex SHA-256 of the body as received
    ChunkKind route = ChunkKind::V2;
};

class RecentChunks {
  public:
    // Keys are kept for `keep`, and at most `maxKeys` of them (the oldest go first).
    RecentChunks(std::chrono::seconds keep, size_t maxKeys);

    using Clock = std::chrono::steady_clock;

    enum class Claimed {
        New,      // the key is the caller's until Taken or Release
        Taken,    // the chunk was taken before (within the window, since its volume's last reset)
        Claimed,  // another request holds the key and has not yet been told whether it was taken
    };
    // Claims the key for a chunk about to be journaled.
    Claimed Claim(const ChunkKey& key, Clock::time_point now = Clock::now());
    // The claimed chunk is journaled.
    void Taken(const ChunkKey& key);
    // Gives back a key whose chunk was not taken after all.
    void Release(const ChunkKey& key);
    // A key known from before the start, taken `age` ago.
    void Remember(const ChunkKey& key, std::chrono::seconds age, Clock::time_point now = Clock::now());
    // The volume's table was reset: its next chunks belong to a new scan, whatever they hold.
    void ForgetVolume(std::string_view volume);
    size_t Size() const;

  private:
    using Hash = std::array<unsigned char, 16>;
    struct HashOf {
        size_t operator()(const Hash& h) const;
    };
    Hash HashLocked(const ChunkKey& key) const;
    void ExpireLocked(Clock::time_point now);

    const std::chrono::seconds keep_;
    const size_t maxKeys_;
    mutable std::mutex mu_;
    // A volume's generation goes into its keys' hashes: forgetting a volume moves it on, so its
    // older keys match nothing and leave with their age.
    std::unordered_map<std::string, uint64_t> generation_;
    std::unordered_map<Hash, bool, HashOf> keys_;  // whether taken, or only claimed
    std::deque<std::pair<Clock::time_point, Hash>> byAge_;
};

}  // namespace ingest
