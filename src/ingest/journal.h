#pragma once
// The chunk journal: every chunk an agent is told was taken is on local disk first, and stays there
// until it has been applied and forwarded, so a crash or a stop loses none of them.
//
// The journal is a run of segment files ("<n>.jrn") of framed records: a chunk record holds the
// chunk as it will be applied; a done record names a chunk that has left the pipeline; a seal, the
// first record of every segment, says how long the segment before it ended and which id was the
// last given, so that a segment cut short or missing is found and ids never repeat. Records are
// only ever appended; an append that fails is cut off again, so the journal stays as it was. A chunk is
// durable when its append returns: concurrent appends share one fdatasync (group commit). Done records ride
// on the next flush; one lost in a crash makes its chunk run again, marked as recovered so that it replaces
// the rows it may already have written. Segments are removed oldest first once every chunk in them is done,
// which keeps the done records of a segment's chunks from vanishing before the chunks themselves: a replay
// never runs an older chunk of a volume after a newer one.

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
    // Not a chunk: a full scan's reset of the volume's table, which takes its turn among the
    // volume's chunks. The payload is the volume id.
    Reset = 3,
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

// Holds a journal directory for this process: a second process on the same directory would remove
// segments the first is still writing. The lock is the kernel's, so it ends with the process.
class DirLock {
  public:
    // Makes the directory if it is missing. Fails at once when another process holds it.
    static errs::Result<DirLock> Acquire(const std::filesystem::path& dir);
    DirLock() = default;
    DirLock(DirLock&& other) noexcept;
    DirLock& operator=(DirLock&& other) noexcept;
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;
    ~DirLock();
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// The file a journal directory's lock is taken on.
inline constexpr char kLockFile[] = "lock";

struct JournalOptions {
    std::filesystem::path dir;
    // The most the segment files may take together.
    uint64_t maxBytes = 2048ull << 20;
    // A segment is closed and a new one begun once it holds this much; 0 picks a size from
    // maxBytes. A segment begun while the filesystem is short of room is closed sooner, so that
    // what is done in it can be given back.
    uint64_t segmentBytes = 0;
};

// Why an append gave up: the journal is at its size cap, or the filesystem has no room. Both pass
// once chunks are applied or room is made; the journal takes the next append as it comes.
inline constexpr char kJournalFull[] = "journal full";
inline constexpr char kJournalNoSpace[] = "no space left for the journal";
// The errors themselves, which callers tell apart by identity.
const errs::Error& ErrJournalFull();
const errs::Error& ErrJournalNoSpace();
// The flush that was to make an append durable failed, and the append was cut off again.
inline constexpr char kJournalFlushFailed[] = "the journal could not be flushed";

class Journal {
  public:
    // Opens the directory (made if missing, and locked with `lock` or, when that is not held, a
    // lock of its own) and reads every segment in it. The chunks that were never marked done come
    // back in `pending`, oldest first. Damage is stepped over to the next whole record, and each
    // damaged stretch is reported in a "DATALOSS" line, except a last record cut short in the
    // newest segment: that append never returned, so its chunk was never acknowledged. A
    // filesystem without room does not stop the opening: appends try again for themselves.
    static errs::Result<std::unique_ptr<Journal>> Open(JournalOptions options, std::vector<Entry>& pending,
                                                       DirLock lock = {});
    // Closes as Close does.
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Appends a chunk and returns once it is on disk. While the journal is at its size cap the
    // append waits for room until `deadline`, then fails with kJournalFull; on a filesystem without
    // room it fails with kJournalNoSpace at once.
    errs::Result<Entry> Append(ChunkKind kind, std::string_view volume, std::string_view payload,
                               std::chrono::steady_clock::time_point deadline);
    // Reads a chunk's bytes back.
    errs::Error Read(const Entry& entry, std::string& payload) const;
    // The chunk has left the pipeline: its space is given back once its segment and every older
    // one hold nothing else. A done record that cannot be written now is written before the next
    // record that can, so done records stay in the order of their chunks.
    errs::Error Done(const Entry& entry);
    // Makes every done record given so far durable: once it returns without error, those chunks
    // never come back from a replay.
    errs::Error Flush();
    // Flushes what is written and seals the last segment, so that the next opening can tell
    // whether it was cut short since. Nothing is appended afterwards.
    void Close();
    // Chunks appended and not done, and the bytes the segment files take.
    size_t PendingChunks() const;
    uint64_t DiskBytes() const;
    // The bytes of damaged records the opening stepped over (a torn last record not counted).
    uint64_t DamagedBytes() const { return damagedBytes_; }
    // The most the segment files may take together.
    uint64_t MaxBytes() const { return options_.maxBytes; }
    const std::filesystem::path& Dir() const { return options_.dir; }

  private:
    struct Segment {
        uint64_t number = 0;
        uint64_t bytes = 0;
        uint64_t sealBytes = 0;  // of its seal: a segment no longer than that holds nothing
        size_t live = 0;         // chunks in it not yet done
        uint64_t target = 0;     // the size at which it is closed
    };
    // A done record written and not yet known durable: if the flush fails it is written again.
    struct UnsyncedDone {
        uint64_t end = 0;  // in bytes written since the opening
        std::string record;
    };

    Journal(JournalOptions options, DirLock lock) : options_(std::move(options)), lock_(std::move(lock)) {}
    std::filesystem::path PathOf(uint64_t number) const;
    // All hold mu_.
    // Flushes and closes the last segment and begins the next with its seal. When the new one
    // cannot be made the last stays the one appended to.
    errs::Error StartSegmentLocked(std::unique_lock<std::mutex>& lock);
    void ReclaimLocked();
    // Writes the parts as one record to the last segment; a write that fails is cut off again.
    errs::Error WriteLocked(std::initializer_list<std::string_view> parts);
    // Cuts the last segment back to the bytes it is known to hold; false if the file cannot be cut.
    bool CutTailLocked();
    // Writes the done records that are waiting, in order.
    errs::Error WriteDoneBacklogLocked();
    // Makes everything written up to `upTo` durable, sharing the flush with concurrent callers.
    // Fails when a flush that was to cover `upTo` failed: what it was to cover is cut off. `cuts` is
    // how many cuts there had been when the record ending at `upTo` was written.
    errs::Error SyncTo(std::unique_lock<std::mutex>& lock, uint64_t upTo, size_t cuts);
    // After a good flush up to `upTo`: its done records need not be written again.
    void SyncedLocked(uint64_t upTo);
    // After a failed flush: cuts off everything written since the last good one, and queues its
    // done records to be written again.
    void CutUnsyncedLocked();
    // The size at which a segment begun now is closed.
    uint64_t SegmentTarget() const;

    JournalOptions options_;
    DirLock lock_;
    mutable std::mutex mu_;
    std::condition_variable roomCv_;  // space was given back
    std::condition_variable syncCv_;  // a flush ended
    std::deque<Segment> segments_;    // oldest first; the last is the one appended to
    int fd_ = -1;                     // the last segment's; -1 while none could be made
    uint64_t nextID_ = 1;
    uint64_t diskBytes_ = 0;
    size_t pending_ = 0;
    uint64_t damagedBytes_ = 0;
    // Bytes written since the journal opened, and how many of them are durable or cut off.
    uint64_t written_ = 0;
    uint64_t synced_ = 0;
    bool syncing_ = false;
    // For each failed flush, what had been durable before it: the records after that were cut.
    std::vector<uint64_t> cutFrom_;
    bool tailDirty_ = false;  // a cut that failed: the last segment holds bytes past `bytes`
    bool closed_ = false;
    std::deque<std::string> doneBacklog_;  // done records not yet written
    std::deque<UnsyncedDone> unsyncedDone_;
};

// The CRC-32 (IEEE) of the bytes, continuing from `crc`.
uint32_t Crc32(std::string_view bytes, uint32_t crc = 0);

}  // namespace ingest
