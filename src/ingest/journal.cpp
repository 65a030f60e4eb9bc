#include "ingest/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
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

namespace {

const logging::LogFields kJournal{"COLLECTOR", "JOURNAL", {}};

constexpr uint32_t kMagic = 0x314a4c43;  // "CLJ1" as it lies on disk
constexpr uint8_t kChunkRecord = 1;
constexpr uint8_t kDoneRecord = 2;
// magic 4, type 1, kind 1, volume length 2, payload length 4, id 8, crc 4
constexpr size_t kHeaderBytes = 24;
constexpr size_t kCrcOffset = 20;
constexpr char kSuffix[] = ".jrn";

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

}  // namespace

uint32_t Crc32(std::string_view bytes, uint32_t crc) {
    // zlib's is the same CRC, continued the same way, and several times faster than a byte table.
    return static_cast<uint32_t>(
        ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::filesystem::path Journal::PathOf(uint64_t number) const {
    return options_.dir / (std::to_string(number) + kSuffix);
}

errs::Result<std::unique_ptr<Journal>> Journal::Open(JournalOptions options, std::vector<Entry>& pending) {
    pending.clear();
    if (options.segmentBytes == 0) {
        options.segmentBytes = std::clamp<uint64_t>(options.maxBytes / 8, 1u << 20, 64u << 20);
    }
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec)
        return {nullptr,
                errs::Errorf("creating journal directory %s: %s", options.dir.string(), ec.message())};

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

    std::unique_ptr<Journal> j(new Journal(std::move(options)));
    std::vector<Entry> chunks;
    std::set<uint64_t> done;
    uint64_t maxID = 0;
    // A segment is read a record at a time: what a start holds is one record, not a segment of
    // up to 64 MB (and, while a whole one was read in, up to three times that).
    std::string header;
    std::string body;
    for (size_t n = 0; n < numbers.size(); ++n) {
        const auto path = j->PathOf(numbers[n]);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0) ::close(fd);
            return {nullptr, errs::Errorf("reading journal segment %s", path.string())};
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        Segment seg;
        seg.number = numbers[n];
        seg.bytes = size;
        uint64_t at = 0;
        int readErr = 0;
        while (at < size) {
            bool good = at + kHeaderBytes <= size;
            if (good && (readErr = ReadAt(fd, at, kHeaderBytes, header)) != 0) break;
            good = good && GetLE(header, 0, 4) == kMagic;
            const size_t volLen = good ? GetLE(header, 6, 2) : 0;
            const size_t payLen = good ? GetLE(header, 8, 4) : 0;
            good = good && at + kHeaderBytes + volLen + payLen <= size;
            if (good && (readErr = ReadAt(fd, at + kHeaderBytes, volLen + payLen, body)) != 0) break;
            if (good) {
                uint32_t crc = Crc32(std::string_view(header).substr(0, kCrcOffset));
                crc = Crc32(body, crc);
                good = crc == GetLE(header, kCrcOffset, 4);
            }
            const uint8_t type = good ? static_cast<uint8_t>(header[4]) : 0;
            const auto kind = static_cast<ChunkKind>(good ? static_cast<uint8_t>(header[5]) : 0);
            good = good && (type == kDoneRecord ||
                            (type == kChunkRecord && (kind == ChunkKind::V1 || kind == ChunkKind::V2)));
            if (!good) {
                // Only the newest segment can end in an append the crash cut short, and such an
                // append was never acknowledged; anywhere else the bytes were lost.
                if (n + 1 == numbers.size()) {
                    kJournal.Warnf(
                        "Journal segment %s ends in an incomplete record at offset %d; it was never "
                        "acknowledged and is ignored",
                        path.string(), at);
                } else {
                    kJournal.Errorf(
                        "DATALOSS: journal segment %s is unreadable from offset %d; %d bytes skipped",
                        path.string(), at, size - at);
                }
                break;
            }
            const uint64_t id = GetLE(header, 12, 8);
            maxID = std::max(maxID, id);
            if (type == kDoneRecord) {
                done.insert(id);
            } else {
                Entry e;
                e.id = id;
                e.kind = kind;
                e.volume = body.substr(0, volLen);
                e.segment = seg.number;
                e.offset = at + kHeaderBytes + volLen;
                e.length = static_cast<uint32_t>(payLen);
                e.recovered = true;
                chunks.push_back(std::move(e));
            }
            at += kHeaderBytes + volLen + payLen;
        }
        ::close(fd);
        if (readErr != 0) return {nullptr, errs::Errorf("reading journal segment %s", path.string())};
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
    std::unique_lock lock(j->mu_);
    if (errs::Error err = j->StartSegmentLocked(lock)) return {nullptr, err};
    j->ReclaimLocked();
    if (j->broken_) return {nullptr, j->broken_};
    return {std::move(j), {}};
}

Journal::~Journal() {
    if (fd_ >= 0) {
        // The done records of a clean stop are kept, so the next start does not run those chunks
        // again.
        (void)::fdatasync(fd_);
        ::close(fd_);
    }
}

errs::Error Journal::StartSegmentLocked(std::unique_lock<std::mutex>& lock) {
    // The flush in progress holds the current segment's descriptor.
    syncCv_.wait(lock, [this] { return !syncing_; });
    if (fd_ >= 0) {
        if (::fdatasync(fd_) != 0) broken_ = SysError("flushing journal segment", errno);
        ::close(fd_);
        fd_ = -1;
        if (broken_) return broken_;
        synced_ = written_;
    }
    const uint64_t number = segments_.empty() ? 1 : segments_.back().number + 1;
    const auto path = PathOf(number);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        broken_ = SysError("creating journal segment " + path.string(), errno);
        return broken_;
    }
    if (errs::Error err = SyncDir(options_.dir)) {
        broken_ = err;
        return err;
    }
    segments_.push_back(Segment{number, 0, 0});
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

errs::Error Journal::WriteLocked(std::initializer_list<std::string_view> parts) {
    std::array<iovec, 3> iov{};
    size_t count = 0;
    size_t total = 0;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        iov.at(count++) = iovec{const_cast<char*>(part.data()), part.size()};
        total += part.size();
    }
    size_t first = 0;
    while (first < count) {
        const ssize_t n = ::writev(fd_, iov.data() + first, static_cast<int>(count - first));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            broken_ = SysError("writing journal segment", errno);
            return broken_;
        }
        // A short write leaves the rest of the record to the next call.
        for (auto left = static_cast<size_t>(n); left > 0;) {
            const size_t step = std::min(left, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            left -= step;
            if (iov[first].iov_len == 0) ++first;
        }
    }
    segments_.back().bytes += total;
    diskBytes_ += total;
    written_ += total;
    return {};
}

errs::Error Journal::SyncTo(std::unique_lock<std::mutex>& lock, uint64_t upTo) {
    while (synced_ < upTo) {
        if (broken_) return broken_;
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
            broken_ = SysError("flushing journal segment", err);
        } else {
            synced_ = std::max(synced_, target);
        }
        syncCv_.notify_all();
    }
    return broken_;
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
    if (broken_) return {{}, broken_};
    if (size > options_.maxBytes) return {{}, errs::NewText(kJournalFull)};
    while (diskBytes_ + size > options_.maxBytes) {
        // A current segment with nothing left in it is only given back once it is closed.
        if (segments_.back().live == 0 && segments_.back().bytes > 0) {
            if (errs::Error err = StartSegmentLocked(lock)) return {{}, err};
            ReclaimLocked();
            continue;
        }
        if (roomCv_.wait_until(lock, deadline) == std::cv_status::timeout &&
            diskBytes_ + size > options_.maxBytes) {
            return {{}, errs::NewText(kJournalFull)};
        }
        if (broken_) return {{}, broken_};
    }
    if (segments_.back().bytes >= options_.segmentBytes) {
        if (errs::Error err = StartSegmentLocked(lock)) return {{}, err};
        ReclaimLocked();
    }
    Entry e;
    e.id = nextID_++;
    e.kind = kind;
    e.volume = std::string(volume);
    e.segment = segments_.back().number;
    e.offset = segments_.back().bytes + kHeaderBytes + volume.size();
    e.length = static_cast<uint32_t>(payload.size());
    const auto header = Header(kChunkRecord, kind, e.id, volume.size(), payload.size(), bodyCrc);
    if (errs::Error err = WriteLocked({std::string_view(header.data(), header.size()), volume, payload})) {
        return {{}, err};
    }
    ++segments_.back().live;
    ++pending_;
    if (errs::Error err = SyncTo(lock, written_)) return {{}, err};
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
    // Counted done even if the record cannot be written: the chunk then only runs again after a
    // restart.
    --seg->live;
    --pending_;
    const auto header = Header(kDoneRecord, entry.kind, entry.id, 0, 0, Crc32({}));
    errs::Error err = broken_ ? broken_ : WriteLocked({std::string_view(header.data(), header.size())});
    ReclaimLocked();
    return err;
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
