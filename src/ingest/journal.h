#pragma once
// The chunk journal: every chunk an agent is told was taken is on local disk first, and stays there
// until it has been applied and forwarded, so a crash or a stop loses none of them.
//
// The journal is a run of segment files ("<n>.jrn") of framed records: a chunk record holds the
// chunk as it will be applied; a done record names a chunk that has left the pipeline. Records are
// only ever appended. A chunk is durable when its append returns: concurrent appends share one
// fdatasync (group commit). Done records ride on the next flush; one lost in a crash makes its chunk
// run again, marked as recovered so that it replaces the rows it may already have written. Segments are
// removed oldest first once every chunk in them is done, which keeps the done records of a segment's chunks
// from vanishing before the chunks themselves: a replay never runs an older chunk of a volume after a newer
// one.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.h"

namespace ingest {

// The route a chunk came on, as the journal keeps it.
enum class ChunkKind : uint8_t {
    V1 = 1,
    V2 = 2,
};

// Where a journaled chunk is; the chunk's bytes stay on disk until a worker reads them.
struct Entry {
    uint64_t id = 0;
    ChunkKind kind = ChunkKind::V2;
    std::string volume;
    uint64_t segment = 0;
    uint64_t offset = 0;     // of the payload within the segment
    uint32_t length = 0;     // of the payload
    bool recovered = false;  // left by an earlier run: it may have been applied, wholly or in part
};

struct JournalOptions {
    std::filesystem::path dir;
    // The most the segment files may take together.
    uint64_t maxBytes = 2048ull << 20;
    // A segment is closed and a new one begun once it holds this much; 0 picks a size from
    // maxBytes.
    uint64_t segmentBytes = 0;
};

// Why an append gave up.
inline constexpr char kJournalFull[] = "journal full";

class Journal {
  public:
    // Opens the directory (made if missing) and reads every segment in it. The chunks that were
    // never marked done come back in `pending`, oldest first; a torn or corrupt record ends its
    // segment's reading and is reported in the log.
    static errs::Result<std::unique_ptr<Journal>> Open(JournalOptions options, std::vector<Entry>& pending);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Appends a chunk and returns once it is on disk. While the journal is at its size cap the
    // append waits for room until `deadline`, then fails with kJournalFull.
    errs::Result<Entry> Append(ChunkKind kind, std::string_view volume, std::string_view payload,
                               std::chrono::steady_clock::time_point deadline);
    // Reads a chunk's bytes back.
    errs::Error Read(const Entry& entry, std::string& payload) const;
    // The chunk has left the pipeline: its space is given back once its segment and every older
    // one hold nothing else.
    errs::Error Done(const Entry& entry);
    // Chunks appended and not done, and the bytes the segment files take.
    size_t PendingChunks() const;
    uint64_t DiskBytes() const;
    const std::filesystem::path& Dir() const { return options_.dir; }

  private:
    struct Segment {
        uint64_t number = 0;
        uint64_t bytes = 0;
        size_t live = 0;  // chunks in it not yet done
    };

    explicit Journal(JournalOptions options) : options_(std::move(options)) {}
    std::filesystem::path PathOf(uint64_t number) const;
    // Both hold mu_.
    errs::Error StartSegmentLocked(std::unique_lock<std::mutex>& lock);
    void ReclaimLocked();
    // Writes the parts as one record.
    errs::Error WriteLocked(std::initializer_list<std::string_view> parts);
    // Makes everything written up to `upTo` durable, sharing the flush with concurrent callers.
    errs::Error SyncTo(std::unique_lock<std::mutex>& lock, uint64_t upTo);

    JournalOptions options_;
    mutable std::mutex mu_;
    std::condition_variable roomCv_;  // space was given back
    std::condition_variable syncCv_;  // a flush ended
    std::deque<Segment> segments_;    // oldest first; the last is the one appended to
    int fd_ = -1;                     // the last segment's
    uint64_t nextID_ = 1;
    uint64_t diskBytes_ = 0;
    size_t pending_ = 0;
    // Bytes written since the journal opened, and how many of them are known durable.
    uint64_t written_ = 0;
    uint64_t synced_ = 0;
    bool syncing_ = false;
    errs::Error broken_;  // a failed write or flush: the journal takes nothing more
};

// The CRC-32 (IEEE) of the bytes, continuing from `crc`.
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);

}  // namespace ingest
