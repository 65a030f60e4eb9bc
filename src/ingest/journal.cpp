#include "ingest/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "logging/logging.h"

namespace ingest {

const errs::Error& ErrJournalFull() {
    static const errs::Error err = errs::NewText(kJournalFull);
    return err;
}

const errs::Error& ErrJournalNoSpace() {
    static const errs::Error err = errs::NewText(kJournalNoSpace);
    return err;
}

namespace {

const logging::LogFields kJournal{"COLLECTOR", "JOURNAL", {}};

constexpr uint32_t kMagic = 0x314a4c43;
constexpr std::string_view kMagicBytes = "CLJ1";  // kMagic as it lies on disk
constexpr uint8_t kChunkRecord = 1;
constexpr uint8_t kDoneRecord = 2;
// The first record of a segment: its payload is the number and the length of the segment before it,
// its id the last one given.
constexpr uint8_t kSealRecord = 3;
constexpr size_t kSealPayloadBytes = 16;
// magic 4, type 1, kind 1, volume length 2, payload length 4, id 8, crc 4
constexpr size_t kHeaderBytes = 24;
constexpr size_t kCrcOffset = 20;
constexpr char kSuffix[] = ".jrn";
// A segment begun on a filesystem short of room takes at most this share of what is free, and at
// least this much.
constexpr uint64_t kFreeShare = 4;
constexpr uint64_t kMinSegmentBytes = 1 << 20;
// How much of a damaged segment is read at once while looking for the next whole record.
constexpr size_t kScanBlockBytes = 1 << 20;

void PutLE(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetLE(std::string_view in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return v;
}

// A record is its header, then the volume, then the payload; the header's CRC covers its own first
// bytes, then the volume and the payload. `bodyCrc` is the CRC of those two alone, worked out before
// the journal's lock is taken.
std::array<char, kHeaderBytes> Header(uint8_t type, ChunkKind kind, uint64_t id, size_t volumeBytes,
                                      size_t payloadBytes, uint32_t bodyCrc) {
    std::string h;
    h.reserve(kHeaderBytes);
    PutLE(h, kMagic, 4);
    PutLE(h, type, 1);
    PutLE(h, static_cast<uint8_t>(kind), 1);
    PutLE(h, volumeBytes, 2);
    PutLE(h, payloadBytes, 4);
    PutLE(h, id, 8);
    const uint32_t crc = static_cast<uint32_t>(
        ::crc32_combine(Crc32(h), bodyCrc, static_cast<z_off_t>(volumeBytes + payloadBytes)));
    PutLE(h, crc, 4);
    std::array<char, kHeaderBytes> out;
    std::memcpy(out.data(), h.data(), kHeaderBytes);
    return out;
}

errs::Error SysError(const std::string& what, int err) {
    return errs::Errorf("%s: %s", what, std::generic_category().message(err));
}

bool NoRoom(int err) { return err == ENOSPC || err == EDQUOT; }

// What an append that failed on `err` tells its caller: a full filesystem passes, anything else is
// an error of the disk.
errs::Error AppendError(const std::string& what, int err) {
    return NoRoom(err) ? ErrJournalNoSpace() : SysError(what, err);
}

// Writes the parts whole at the file's end; 0 or the errno of the write that failed.
int WriteParts(int fd, std::initializer_list<std::string_view> parts) {
    std::array<iovec, 3> iov{};
    size_t count = 0;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        iov.at(count++) = iovec{const_cast<char*>(part.data()), part.size()};
    }
    size_t first = 0;
    while (first < count) {
        const ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(count - first));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A short write leaves the rest of the record to the next call.
        for (auto left = static_cast<size_t>(n); left > 0;) {
            const size_t step = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            left -= step;
            if (iov[first].iov_len == 0) ++first;
        }
    }
    return 0;
}

// Makes the directory's entries (files made or removed) durable.
errs::Error SyncDir(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("opening journal directory " + dir.string(), errno);
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    return rc == 0 ? errs::Error{} : SysError("syncing journal directory " + dir.string(), err);
}

// Reads `n` bytes at `offset` into `out`, resized to them; gives 0 or the errno (EIO for a file
// that ends first).
int ReadAt(int fd, uint64_t offset, size_t n, std::string& out) {
    out.resize(n);
    size_t at = 0;
    while (at < n) {
        const ssize_t got = ::pread(fd, out.data() + at, n - at, static_cast<off_t>(offset + at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : EIO;
        at += static_cast<size_t>(got);
    }
    return 0;
}

// What the bytes at an offset of a segment are.
enum class Found {
    Record,  // a whole record whose checksum holds
    Short,   // the start of a record that runs past the end of what can be read
    Damage,  // anything else
};

struct RecordAt {
    Found found = Found::Damage;
    uint8_t type = 0;
    ChunkKind kind = ChunkKind::V2;
    uint64_t id = 0;
    size_t volumeBytes = 0;
    size_t payloadBytes = 0;
    uint64_t Size() const { return kHeaderBytes + volumeBytes + payloadBytes; }
};

// Examines the record at `at` of a segment whose bytes up to `end` count, leaving its header and its
// volume and payload in `header` and `body`; `readErr` is set when the file cannot be read.
RecordAt Examine(int fd, uint64_t at, uint64_t end, std::string& header, std::string& body, int& readErr) {
    RecordAt r;
    const uint64_t left = end - at;
    if (left < kHeaderBytes) {
        // Too little for a header: the start of one cut short, or a stray byte or two.
        if ((readErr = ReadAt(fd, at, left, header)) != 0) return r;
        const size_t n = std::min<size_t>(left, kMagicBytes.size());
        r.found =
            std::string_view(header).substr(0, n) == kMagicBytes.substr(0, n) ? Found::Short : Found::Damage;
        return r;
    }
    if ((readErr = ReadAt(fd, at, kHeaderBytes, header)) != 0) return r;
    if (GetLE(header, 0, 4) != kMagic) return r;
    r.type = static_cast<uint8_t>(header[4]);
    r.kind = static_cast<ChunkKind>(static_cast<uint8_t>(header[5]));
    r.volumeBytes = GetLE(header, 6, 2);
    r.payloadBytes = GetLE(header, 8, 4);
    r.id = GetLE(header, 12, 8);
    if (r.Size() > left) {
        r.found = Found::Short;
        return r;
    }
    if ((readErr = ReadAt(fd, at + kHeaderBytes, r.volumeBytes + r.payloadBytes, body)) != 0) return r;
    const uint32_t crc = Crc32(body, Crc32(std::string_view(header).substr(0, kCrcOffset)));
    const bool known = (r.type == kChunkRecord &&
                        (r.kind == ChunkKind::V1 || r.kind == ChunkKind::V2 || r.kind == ChunkKind::Reset)) ||
                       r.type == kDoneRecord ||
                       (r.type == kSealRecord && r.payloadBytes == kSealPayloadBytes);
    if (crc == GetLE(header, kCrcOffset, 4) && known) r.found = Found::Record;
    return r;
}

// The offset of the first whole record at or after `from`, or `end` when there is none.
uint64_t NextRecord(int fd, uint64_t from, uint64_t end, std::string& header, std::string& body,
                    int& readErr) {
    std::string block;
    for (uint64_t pos = from; pos + kHeaderBytes <= end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kScanBlockBytes, end - pos));
        if ((readErr = ReadAt(fd, pos, n, block)) != 0) return end;
        for (size_t i = 0; i + kMagicBytes.size() <= n;) {
            const void* hit = ::memmem(block.data() + i, n - i, kMagicBytes.data(), kMagicBytes.size());
            if (hit == nullptr) break;
            const size_t k = static_cast<size_t>(static_cast<const char*>(hit) - block.data());
            if (Examine(fd, pos + k, end, header, body, readErr).found == Found::Record) return pos + k;
            if (readErr != 0) return end;
            i = k + 1;
        }
        if (pos + n >= end) break;
        // A magic split between two blocks is whole in the next.
        pos += n - (kMagicBytes.size() - 1);
    }
    return end;
}

// Whether the bytes from `at` to `end` are one whole record but for a damaged volume or payload length
// in its header: such a record runs past the end as a torn one does, but every byte of it is there,
// so it was acknowledged.
bool WholeButForItsLengths(int fd, uint64_t at, uint64_t end, int& readErr) {
    if (end - at < kHeaderBytes) return false;
    std::string header;
    std::string body;
    if ((readErr = ReadAt(fd, at, kHeaderBytes, header)) != 0) return false;
    if ((readErr = ReadAt(fd, at + kHeaderBytes, end - at - kHeaderBytes, body)) != 0) return false;
    const uint64_t rest = body.size();
    const uint64_t volumeBytes = GetLE(header, 6, 2);
    const uint64_t payloadBytes = GetLE(header, 8, 4);
    const std::pair<uint64_t, uint64_t> mended[] = {
        {volumeBytes, rest - std::min(rest, volumeBytes)},
        {rest - std::min(rest, payloadBytes), payloadBytes},
    };
    for (const auto& [volume, payload] : mended) {
        if (volume + payload != rest || volume > 0xffff || payload > 0xffffffffu) continue;
        std::string h = header.substr(0, 6);
        PutLE(h, volume, 2);
        PutLE(h, payload, 4);
        h += header.substr(12, 8);
        if (Crc32(body, Crc32(h)) == GetLE(header, kCrcOffset, 4)) return true;
    }
    return false;
}

// Whether the bytes from `from` to `end` are all zero: what some filesystems show past the last
// write that a crash cut short.
bool AllZero(int fd, uint64_t from, uint64_t end, int& readErr) {
    std::string block;
    for (uint64_t pos = from; pos < end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kScanBlockBytes, end - pos));
        if ((readErr = ReadAt(fd, pos, n, block)) != 0) return false;
        if (std::any_of(block.begin(), block.end(), [](char c) { return c != 0; })) return false;
        pos += n;
    }
    return true;
}

}  // namespace

errs::Result<DirLock> DirLock::Acquire(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {{}, errs::Errorf("creating journal directory %s: %s", dir.string(), ec.message())};
    const auto path = dir / kLockFile;
    DirLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock.fd_ < 0) return {{}, SysError("opening journal lock file " + path.string(), errno)};
    while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return {{},
                    errs::Errorf("journal directory %s is in use by another process (it holds %s)",
                                 dir.string(), path.string())};
        }
        return {{}, SysError("locking journal lock file " + path.string(), errno)};
    }
    return {std::move(lock), {}};
}

DirLock::DirLock(DirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DirLock::~DirLock() {
    if (fd_ >= 0) ::close(fd_);
}

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
    // zlib's is the same CRC, continued the same way, and several times faster than a byte table.
    return static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::filesystem::path Journal::PathOf(uint64_t number) const {
    return options_.dir / (std::to_string(number) + kSuffix);
}

errs::Result<std::unique_ptr<Journal>> Journal::Open(JournalOptions options, std::vector<Entry>& pending,
                                                     DirLock lock) {
    pending.clear();
    if (options.segmentBytes == 0) {
        options.segmentBytes = std::clamp<uint64_t>(options.maxBytes / 8, 1u << 20, 64u << 20);
    }
    if (!lock.Held()) {
        auto [own, lockErr] = DirLock::Acquire(options.dir);
        if (lockErr) return {nullptr, lockErr};
        lock = std::move(own);
    }
    std::error_code ec;
    std::vector<uint64_t> numbers;
    for (const auto& f : std::filesystem::directory_iterator(options.dir, ec)) {
        const std::string name = f.path().filename().string();
        if (name.size() <= sizeof(kSuffix) - 1 || !name.ends_with(kSuffix)) continue;
        const std::string digits = name.substr(0, name.size() - (sizeof(kSuffix) - 1));
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            digits.size() > 18) {
            continue;
        }
        numbers.push_back(std::stoull(digits));
    }
    if (ec)
        return {nullptr,
                errs::Errorf("reading journal directory %s: %s", options.dir.string(), ec.message())};
    std::sort(numbers.begin(), numbers.end());

    std::unique_ptr<Journal> j(new Journal(std::move(options), std::move(lock)));
    struct File {
        int fd = -1;
        uint64_t size = 0;
        uint64_t sealBytes = 0;
        // What the seal of the next segment says this one held, when it has one.
        bool sealed = false;
        uint64_t sealedSize = 0;
    };
    std::vector<File> files(numbers.size());
    struct CloseAll {
        std::vector<File>& files;
        ~CloseAll() {
            for (auto& f : files)
                if (f.fd >= 0) ::close(f.fd);
        }
    } closeAll{files};
    // A segment is read a record at a time: what a start holds is one record, not a segment of
    // up to 64 MB (and, while a whole one was read in, up to three times that).
    std::string header;
    std::string body;
    int readErr = 0;
    for (size_t n = 0; n < numbers.size(); ++n) {
        const auto path = j->PathOf(numbers[n]);
        File& f = files[n];
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
            return {nullptr, errs::Errorf("reading journal segment %s", path.string())};
        }
        f.size = static_cast<uint64_t>(st.st_size);
        // The seal comes first; it tells how long the segment before was when this one began.
        const RecordAt first = Examine(f.fd, 0, f.size, header, body, readErr);
        if (readErr != 0) return {nullptr, errs::Errorf("reading journal segment %s", path.string())};
        if (first.found != Found::Record || first.type != kSealRecord) continue;
        f.sealBytes = first.Size();
        const uint64_t prev = GetLE(body, 0, 8);
        const uint64_t prevSize = GetLE(body, 8, 8);
        const auto at = std::lower_bound(numbers.begin(), numbers.end(), prev);
        if (at != numbers.end() && *at == prev) {
            files[at - numbers.begin()].sealed = true;
            files[at - numbers.begin()].sealedSize = prevSize;
        } else if (!numbers.empty() && prev > numbers.front() && prevSize > 0) {
            // Segments are given back oldest first: one missing between two that are here was lost.
            kJournal.Errorf("DATALOSS: journal segment %s is missing; %d bytes lost",
                            j->PathOf(prev).string(), prevSize);
            j->damagedBytes_ += prevSize;
        }
    }

    std::vector<Entry> chunks;
    std::set<uint64_t> done;
    uint64_t maxID = 0;
    for (size_t n = 0; n < numbers.size(); ++n) {
        const auto path = j->PathOf(numbers[n]);
        const File& f = files[n];
        // Bytes past what the seal names were a failed append that could not be cut off.
        const uint64_t end = f.sealed ? std::min(f.size, f.sealedSize) : f.size;
        // A record cut short at the end is a crash in its append, which never returned, only where
        // appends went last and nothing says the segment was longer.
        const bool mayEndTorn = n + 1 == numbers.size();
        uint64_t at = 0;
        while (at < end) {
            const RecordAt r = Examine(f.fd, at, end, header, body, readErr);
            if (readErr != 0) break;
            if (r.found != Found::Record) {
                const uint64_t next = NextRecord(f.fd, at + 1, end, header, body, readErr);
                if (readErr != 0) break;
                const bool torn = next == end && mayEndTorn &&
                                  (r.found == Found::Short ? !WholeButForItsLengths(f.fd, at, end, readErr)
                                                           : AllZero(f.fd, at, end, readErr));
                if (readErr != 0) break;
                if (torn) {
                    kJournal.Warnf(
                        "Journal segment %s ends in an incomplete record at offset %d (%d bytes); it was "
                        "never acknowledged and is ignored",
                        path.string(), at, end - at);
                    break;
                }
                kJournal.Errorf("DATALOSS: journal segment %s is damaged at offset %d; %d bytes skipped",
                                path.string(), at, next - at);
                j->damagedBytes_ += next - at;
                at = next;
                continue;
            }
            maxID = std::max(maxID, r.id);
            if (r.type == kDoneRecord) {
                done.insert(r.id);
            } else if (r.type == kChunkRecord) {
                Entry e;
                e.id = r.id;
                e.kind = r.kind;
                e.volume = body.substr(0, r.volumeBytes);
                e.segment = numbers[n];
                e.offset = at + kHeaderBytes + r.volumeBytes;
                e.length = static_cast<uint32_t>(r.payloadBytes);
                e.recovered = true;
                chunks.push_back(std::move(e));
            }
            at += r.Size();
        }
        if (readErr != 0) return {nullptr, errs::Errorf("reading journal segment %s", path.string())};
        if (f.sealed && f.size < f.sealedSize) {
            kJournal.Errorf(
                "DATALOSS: journal segment %s ends at offset %d, %d bytes short of its length when the "
                "next segment began; %d bytes lost",
                path.string(), f.size, f.sealedSize - f.size, f.sealedSize - f.size);
            j->damagedBytes_ += f.sealedSize - f.size;
        }
        Segment seg;
        seg.number = numbers[n];
        seg.bytes = f.size;
        seg.sealBytes = f.sealBytes;
        seg.target = j->options_.segmentBytes;
        j->diskBytes_ += seg.bytes;
        j->segments_.push_back(seg);
    }

    for (auto& e : chunks) {
        if (done.count(e.id) != 0) continue;
        auto seg = std::find_if(j->segments_.begin(), j->segments_.end(),
                                [&e](const Segment& s) { return s.number == e.segment; });
        ++seg->live;
        ++j->pending_;
        pending.push_back(std::move(e));
    }
    j->nextID_ = maxID + 1;
    std::unique_lock held(j->mu_);
    // Without room for a segment the chunks left can still be applied, which gives room back.
    if (errs::Error err = j->StartSegmentLocked(held)) {
        kJournal.Errorf("The journal in %s cannot begin a segment now; appends try again: %v",
                        j->options_.dir.string(), err);
    }
    j->ReclaimLocked();
    return {std::move(j), {}};
}

Journal::~Journal() { Close(); }

void Journal::Close() {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (errs::Error err = WriteDoneBacklogLocked()) kJournal.Errorf("%v", err);
    // The seal of a new segment records where this one ended: the next opening can tell a
    // segment cut short since from an append a crash cut short. The done records of a clean stop
    // are kept, so the next start does not run those chunks again.
    if (errs::Error err = StartSegmentLocked(lock)) kJournal.Errorf("Sealing the journal failed: %v", err);
    if (fd_ >= 0) {
        if (written_ > synced_ && ::fdatasync(fd_) != 0) {
            kJournal.Errorf("%v", SysError("flushing journal segment", errno));
        }
        ::close(fd_);
        fd_ = -1;
    }
}

uint64_t Journal::SegmentTarget() const {
    struct statvfs fs {};
    if (::statvfs(options_.dir.c_str(), &fs) != 0) return options_.segmentBytes;
    const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return std::min(options_.segmentBytes, std::max(avail / kFreeShare, kMinSegmentBytes));
}

errs::Error Journal::StartSegmentLocked(std::unique_lock<std::mutex>& lock) {
    // The flush in progress holds the current segment's descriptor.
    syncCv_.wait(lock, [this] { return !syncing_; });
    if (fd_ >= 0 && written_ > synced_) {
        // Under the lock: nothing may be written to the old segment once its flush began.
        if (::fdatasync(fd_) != 0) {
            const int err = errno;
            CutUnsyncedLocked();
            syncCv_.notify_all();
            return SysError("flushing journal segment", err);
        }
        SyncedLocked(written_);
    }
    const uint64_t number = segments_.empty() ? 1 : segments_.back().number + 1;
    const auto path = PathOf(number);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return AppendError("creating journal segment " + path.string(), errno);
    if (errs::Error err = SyncDir(options_.dir)) {
        ::close(fd);
        ::unlink(path.c_str());
        return err;
    }
    std::string seal;
    PutLE(seal, segments_.empty() ? 0 : segments_.back().number, 8);
    PutLE(seal, segments_.empty() ? 0 : segments_.back().bytes, 8);
    const auto header = Header(kSealRecord, ChunkKind{}, nextID_ - 1, 0, seal.size(), Crc32(seal));
    uint64_t sealBytes = header.size() + seal.size();
    // A segment without its seal still works; only what the seal tells is not known of it. It rides
    // on the next flush.
    if (WriteParts(fd, {std::string_view(header.data(), header.size()), seal}) != 0) {
        sealBytes = ::ftruncate(fd, 0) == 0 ? 0 : sealBytes;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    tailDirty_ = false;
    segments_.push_back(Segment{number, sealBytes, sealBytes, 0, SegmentTarget()});
    diskBytes_ += sealBytes;
    written_ += sealBytes;
    return {};
}

void Journal::ReclaimLocked() {
    bool removed = false;
    while (segments_.size() > 1 && segments_.front().live == 0) {
        const auto path = PathOf(segments_.front().number);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            kJournal.Errorf("Removing journal segment %s failed: %s", path.string(), ec.message());
            break;
        }
        diskBytes_ -= segments_.front().bytes;
        segments_.pop_front();
        removed = true;
    }
    if (!removed) return;
    // A removal that a crash undid could bring back a segment without the later one that held
    // its done records.
    if (errs::Error err = SyncDir(options_.dir)) kJournal.Errorf("%v", err);
    roomCv_.notify_all();
}

bool Journal::CutTailLocked() {
    if (::ftruncate(fd_, static_cast<off_t>(segments_.back().bytes)) == 0) {
        tailDirty_ = false;
        return true;
    }
    if (!tailDirty_) {
        kJournal.Errorf("Cutting a failed write off journal segment %s failed: %s",
                        PathOf(segments_.back().number).string(), std::strerror(errno));
    }
    tailDirty_ = true;
    return false;
}

errs::Error Journal::WriteLocked(std::initializer_list<std::string_view> parts) {
    const auto what = "writing journal segment " + PathOf(segments_.back().number).string();
    // A tail that could not be cut would put the record behind bytes that are no record.
    if (tailDirty_ && !CutTailLocked()) return SysError(what, EIO);
    if (const int err = WriteParts(fd_, parts); err != 0) {
        CutTailLocked();
        return AppendError(what, err);
    }
    uint64_t total = 0;
    for (const std::string_view part : parts) total += part.size();
    segments_.back().bytes += total;
    diskBytes_ += total;
    written_ += total;
    return {};
}

errs::Error Journal::WriteDoneBacklogLocked() {
    if (doneBacklog_.empty()) return {};
    if (fd_ < 0) return errs::NewText("no journal segment to write done records to");
    std::string all;
    for (const auto& r : doneBacklog_) all += r;
    if (errs::Error err = WriteLocked({all})) return err;
    uint64_t end = written_ - all.size();
    for (auto& r : doneBacklog_) {
        end += r.size();
        unsyncedDone_.push_back(UnsyncedDone{end, std::move(r)});
    }
    doneBacklog_.clear();
    return {};
}

void Journal::SyncedLocked(uint64_t upTo) {
    synced_ = std::max(synced_, upTo);
    while (!unsyncedDone_.empty() && unsyncedDone_.front().end <= synced_) unsyncedDone_.pop_front();
}

void Journal::CutUnsyncedLocked() {
    // The kernel may have dropped what the failed flush was to write: none of it is trusted.
    const uint64_t cut = written_ - synced_;
    cutFrom_.push_back(synced_);
    segments_.back().bytes -= cut;
    diskBytes_ -= cut;
    synced_ = written_;
    CutTailLocked();
    for (auto it = unsyncedDone_.rbegin(); it != unsyncedDone_.rend(); ++it) {
        doneBacklog_.push_front(std::move(it->record));
    }
    unsyncedDone_.clear();
}

errs::Error Journal::SyncTo(std::unique_lock<std::mutex>& lock, uint64_t upTo, size_t cuts) {
    for (;;) {
        // A cut after the record was written took it if it was not yet durable.
        if (cutFrom_.size() > cuts && upTo > cutFrom_[cuts]) return errs::NewText(kJournalFlushFailed);
        if (synced_ >= upTo) return {};
        if (syncing_) {
            syncCv_.wait(lock);
            continue;
        }
        // This caller flushes for everyone whose record is written by now.
        syncing_ = true;
        const uint64_t target = written_;
        const int fd = fd_;
        lock.unlock();
        const int rc = ::fdatasync(fd);
        const int err = errno;
        lock.lock();
        syncing_ = false;
        if (rc != 0) {
            kJournal.Errorf("%v; what it was to make durable is cut off and refused",
                            SysError("flushing journal segment", err));
            CutUnsyncedLocked();
        } else {
            SyncedLocked(target);
        }
        syncCv_.notify_all();
    }
}

errs::Result<Entry> Journal::Append(ChunkKind kind, std::string_view volume, std::string_view payload,
                                    std::chrono::steady_clock::time_point deadline) {
    if (volume.size() > 0xffff || payload.size() > 0xffffffffu) {
        return {{}, errs::NewText("chunk too large for the journal")};
    }
    const uint64_t size = kHeaderBytes + volume.size() + payload.size();
    // The payload's CRC is the costly part of a record and needs no lock.
    const uint32_t bodyCrc = Crc32(payload, Crc32(volume));
    std::unique_lock lock(mu_);
    if (closed_) return {{}, errs::NewText("the journal is closed")};
    if (size > options_.maxBytes) return {{}, ErrJournalFull()};
    // A current segment with nothing left in it is only given back once it is closed, and only once
    // every older one is given back too: then closing it makes room.
    const auto idleTail = [this] {
        return fd_ >= 0 && pending_ == 0 && segments_.back().bytes > segments_.back().sealBytes;
    };
    Entry e;
    e.kind = kind;
    e.volume = std::string(volume);
    const auto write = [&] {
        e.id = nextID_;
        e.segment = segments_.back().number;
        e.offset = segments_.back().bytes + kHeaderBytes + volume.size();
        e.length = static_cast<uint32_t>(payload.size());
        const auto header = Header(kChunkRecord, kind, e.id, volume.size(), payload.size(), bodyCrc);
        return WriteLocked({std::string_view(header.data(), header.size()), volume, payload});
    };
    // A segment is begun only once no flush is under way, so that nothing is written between the
    // checks below and the new segment's seal; waiting for the flush lets the lock go, and after
    // either every check is made again, so that the cap holds whoever wrote in between. A segment
    // that cannot be begun is not tried again for this append; the current one takes the chunk,
    // past its size.
    bool mayBegin = true;
    bool mayFreeTail = true;
    errs::Error beginErr;
    const auto beginSegment = [&] {
        if (syncing_) {
            syncCv_.wait(lock, [this] { return !syncing_; });
            return;
        }
        beginErr = StartSegmentLocked(lock);
        if (!beginErr) ReclaimLocked();
        mayBegin = !beginErr;
    };
    for (;;) {
        if (closed_) return {{}, errs::NewText("the journal is closed")};
        const bool begin = mayBegin && (fd_ < 0 || segments_.back().bytes >= segments_.back().target);
        // The done records waiting go out before the chunk, and a new segment's seal, within the same
        // cap.
        const uint64_t needed =
            size + doneBacklog_.size() * kHeaderBytes + (begin ? kHeaderBytes + kSealPayloadBytes : 0);
        if (diskBytes_ + needed > options_.maxBytes) {
            if (mayBegin && idleTail()) {
                beginSegment();
                continue;
            }
            if (roomCv_.wait_until(lock, deadline) == std::cv_status::timeout &&
                diskBytes_ + needed > options_.maxBytes) {
                return {{}, ErrJournalFull()};
            }
            continue;
        }
        if (begin) {
            beginSegment();
            continue;
        }
        if (fd_ < 0) return {{}, beginErr};
        (void)WriteDoneBacklogLocked();
        errs::Error err = write();
        // A filesystem without room may still have the current segment's, once all in it is done.
        if (err && err == ErrJournalNoSpace() && mayFreeTail && idleTail()) {
            mayFreeTail = false;
            if (!StartSegmentLocked(lock)) {
                ReclaimLocked();
                continue;
            }
        }
        if (err) {
            kJournal.Errorf("Appending a chunk of volume %s to the journal failed; it is refused: %v", volume,
                            err);
            return {{}, err};
        }
        break;
    }
    ++nextID_;
    Segment& seg = segments_.back();
    ++seg.live;
    ++pending_;
    if (errs::Error syncErr = SyncTo(lock, written_, cutFrom_.size())) {
        // The record was cut off again: the chunk is not in the journal.
        auto it = std::find_if(segments_.begin(), segments_.end(),
                               [&e](const Segment& s) { return s.number == e.segment; });
        if (it != segments_.end()) --it->live;
        --pending_;
        return {{}, syncErr};
    }
    return {std::move(e), {}};
}

errs::Error Journal::Read(const Entry& entry, std::string& payload) const {
    const auto path = PathOf(entry.segment);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("opening journal segment " + path.string(), errno);
    const int err = ReadAt(fd, entry.offset, entry.length, payload);
    ::close(fd);
    return err == 0 ? errs::Error{} : SysError("reading journal segment " + path.string(), err);
}

errs::Error Journal::Done(const Entry& entry) {
    std::unique_lock lock(mu_);
    auto seg = std::find_if(segments_.begin(), segments_.end(),
                            [&entry](const Segment& s) { return s.number == entry.segment; });
    if (seg == segments_.end() || seg->live == 0) return errs::Errorf("journal has no chunk %d", entry.id);
    // Counted done even if the record cannot be written now: it waits for the next write that can
    // be made, and until then the chunk would only run again after a restart.
    --seg->live;
    --pending_;
    const auto header = Header(kDoneRecord, entry.kind, entry.id, 0, 0, Crc32({}));
    doneBacklog_.emplace_back(header.data(), header.size());
    ReclaimLocked();
    errs::Error err;
    if (closed_) {
        err = errs::NewText("the journal is closed");
    } else if (diskBytes_ + doneBacklog_.size() * kHeaderBytes <= options_.maxBytes) {
        // At the cap they wait for the room the next append finds.
        err = WriteDoneBacklogLocked();
    }
    // An append waiting for room can now close the last segment to give its room back.
    if (segments_.back().live == 0) roomCv_.notify_all();
    return err;
}

errs::Error Journal::Flush() {
    std::unique_lock lock(mu_);
    if (closed_) return errs::NewText("the journal is closed");
    if (!doneBacklog_.empty()) {
        if (diskBytes_ + doneBacklog_.size() * kHeaderBytes > options_.maxBytes) {
            return errs::NewText("done records wait for room in the journal");
        }
        if (errs::Error err = WriteDoneBacklogLocked()) return err;
        if (!doneBacklog_.empty()) return errs::NewText("done records wait to be written");
    }
    return SyncTo(lock, written_, cutFrom_.size());
}

size_t Journal::PendingChunks() const {
    std::lock_guard lock(mu_);
    return pending_;
}

uint64_t Journal::DiskBytes() const {
    std::lock_guard lock(mu_);
    return diskBytes_;
}

}  // namespace ingest
