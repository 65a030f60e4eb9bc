#include "listener/metadata.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

#include "db/db.h"
#include "db/odbc.h"
#include "json/json.h"
#include "logging/logging.h"

namespace listener {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
const logging::LogFields kModify{"COLLECTOR", "MODIFY", {}};

// Shared by the missing producer and the failed send. It only logs; the verdict on the chunk is
// left to the caller.
void ReportSendFailure(const errs::Error& sendErr) {
    kHandler.WithStatus(sendErr).Errorf(
        "Error while sending volume summary to aggregator: %v",
        errs::ErrorT(errs::ErrConnFailed, "Error while sending volume summary to aggregator", {sendErr})
            .Error());
}

}  // namespace

std::string Digest(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr) != 1) return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0x0f];
    }
    return out;
}

// RAND_bytes reports success with 1 alone, and on any other result the buffer must not be used.
// The reason is taken from OpenSSL's error queue for this thread and cut to fit the local buffer.
errs::Error CryptoRandom(std::span<unsigned char> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
    return errs::Errorf("RAND_bytes failed: %s", reason);
}

errs::Result<std::string> NewUUID(const RandomSource& random) {
    unsigned char b[16];
    if (errs::Error err = random(b)) return {{}, err};
    // The version (4) and variant bits replace six of the 128 random bits: 0xff in byte 6 becomes
    // 0x4f, and 0xff in byte 8 becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits; 32 digits and 4
        // dashes fill the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return {std::move(out), {}};
}

namespace {

// The store's answer to an applied chunk, as the callers report it.
errs::Error ReportApplied(errs::Error err, const model::FilesBulkDataJSON& chunk,
                          const db::ChunkOrigin* origin) {
    if (err) {
        kModify.WithStatus(err).Errorf("Bulk Insert of data into table failed ");
        return errs::New(errs::ErrDBAccessFailed, "Bulk Insert of data into table failed ", err);
    }
    if (origin != nullptr && origin->appliedBefore) {
        kHandler.Infof(
            "Chunk %d of volume %s (journal id %d) had been applied before; it is forwarded as then",
            chunk.ChunkNo, chunk.VolID, origin->journalID);
        return {};
    }
    logging::Infof("Successfully inserted the file metadata information.");
    return {};
}

}  // namespace

errs::Result<model::FilesBulkDataJSON> PopulateFileInfo(db::SqlDb& store, model::FilesBulkDataJSON chunk,
                                                        bool again, db::ChunkOrigin* origin) {
    errs::Error err = store.Files().UpsertFileInfoInPlace(chunk, again, origin);
    err = ReportApplied(std::move(err), chunk, origin);
    return {std::move(chunk), err};
}

errs::Error AssignFileIDs(model::FilesBulkDataJSON& chunk, const RandomSource& random) {
    // All ids are made before any is set: a chunk that cannot have them all stays as it came.
    std::vector<std::string> newIDs;
    newIDs.reserve(2 * chunk.Files.size());
    for (size_t i = 0; i < 2 * chunk.Files.size(); ++i) {
        auto [id, idErr] = NewUUID(random);
        if (idErr) {
            const std::string message = "generating file ids failed for vol " + chunk.VolID;
            kModify.WithStatus(idErr).Errorf("%s: %v", message, idErr);
            return errs::New(errs::ErrInternalError, message, idErr);
        }
        newIDs.push_back(std::move(id));
    }
    // Ids are used up in pairs, FileID first and then ParentID: three files need six ids, and the
    // second file takes the third and fourth.
    auto next = newIDs.begin();
    for (auto& f : chunk.Files) {
        f.FileID = std::move(*next++);
        f.ParentID = std::move(*next++);
    }
    return {};
}

errs::Error TakeRunIDs(db::SqlDb& store, model::FilesBulkDataJSON& chunk) {
    auto [ids, err] = store.Scans().GetRunIDsFromVolID(chunk.VolID);
    if (err) {
        const std::string message =
            "getting runid and scannerrunid for current run failed for vol " + chunk.VolID;
        kModify.WithStatus(err).Errorf("%s", message);
        return errs::New(errs::ErrDBAccessFailed, message, err);
    }
    for (auto& f : chunk.Files) {
        f.VolumeID = chunk.VolID;
        f.RunID = ids.runID;
        f.LastFullRunID = ids.runID;
        f.ScannerRunID = ids.scannerRunID;
    }
    return {};
}

errs::Result<model::FilesBulkDataJSON> ApplyV1(db::SqlDb& store, model::FilesBulkDataJSON chunk, bool again,
                                               db::ChunkOrigin* origin) {
    if (errs::Error err = TakeRunIDs(store, chunk)) return {std::move(chunk), err};
    return PopulateFileInfo(store, std::move(chunk), again, origin);
}

errs::Result<model::FilesBulkDataJSON> PopulateFileInfoV1(db::SqlDb& store, model::FilesBulkDataJSON chunk,
                                                          const RandomSource& random) {
    // The ids come first: a chunk that cannot have them all must not reach the store.
    if (errs::Error err = AssignFileIDs(chunk, random)) return {std::move(chunk), err};
    return ApplyV1(store, std::move(chunk));
}

std::vector<std::string> EncodeForward(const model::FilesBulkDataJSON& applied, size_t maxValueBytes,
                                       size_t expectedBytes) {
    // Grown from empty, a half-megabyte encoding is reallocated some twenty times, each time
    // copying all it holds so far.
    std::string whole;
    whole.reserve(expectedBytes + expectedBytes / 8);
    json::MarshalTo(whole, applied);
    if (whole.size() <= maxValueBytes || applied.Files.size() <= 1) {
        std::vector<std::string> one;
        one.push_back(std::move(whole));
        return one;
    }
    model::FilesBulkDataJSON part;
    part.IsInc = applied.IsInc;
    part.RunID = applied.RunID;
    part.VolID = applied.VolID;
    part.ChunkNo = applied.ChunkNo;
    part.Files = json::Slice<model::FileJSON>::Empty();
    const size_t envelope = json::Marshal(part).size();
    std::vector<std::string> parts;
    size_t size = envelope;
    for (const auto& f : applied.Files) {
        const size_t recordSize = json::Marshal(f).size();
        if (!part.Files.empty() && size + 1 + recordSize > maxValueBytes) {
            parts.push_back(json::Marshal(part));
            part.Files.clear();
            size = envelope;
        }
        size += recordSize + (part.Files.empty() ? 0 : 1);
        part.Files.push_back(f);
    }
    parts.push_back(json::Marshal(part));
    return parts;
}

ChunkApplier::ChunkApplier(db::SqlDb* store, mq::Producer* producer, metrics::Registry* registry,
                           ingest::RecentChunks* recent)
    : store_(store),
      producer_(producer),
      recent_(recent),
      forwardFailures_(
          (registry != nullptr ? *registry : ownMetrics_)
              .GetCounter(
                  "collector_forward_failures_total",
                  "Sends of applied chunks to the aggregator's topic that failed (each is retried).")),
      recordsApplied_((registry != nullptr ? *registry : ownMetrics_)
                          .GetCounter("collector_records_applied_total",
                                      "File records of the chunks applied to their volume's table.")),
      applyDuration_(
          (registry != nullptr ? *registry : ownMetrics_)
              .GetHistogram("collector_chunk_apply_duration_seconds",
                            "Time a chunk's write to its volume's table took, failed writes included.",
                            metrics::DurationBuckets())),
      forwardDuration_(
          (registry != nullptr ? *registry : ownMetrics_)
              .GetHistogram("collector_chunk_forward_duration_seconds",
                            "Time a chunk's sends to the aggregator's topic took, failed ones included.",
                            metrics::DurationBuckets())) {}

namespace {

// Observes the time from its making to its end.
class Timed {
  public:
    explicit Timed(metrics::Histogram& histogram) : histogram_(histogram) {}
    ~Timed() {
        histogram_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

  private:
    metrics::Histogram& histogram_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

namespace {

// What Prepare leaves for Apply and PrepareForward: the chunk, decoded, with its rows ready.
struct PreparedChunk {
    model::FilesBulkDataJSON chunk;
    db::ChunkOrigin origin;
    db::PreparedUpsert upsert;  // refers to `chunk`, which therefore never moves
};

PreparedChunk& PreparedOf(const ingest::ChunkState& state) {
    return *std::static_pointer_cast<PreparedChunk>(state.prepared);
}

// A failure of the store step: tried again when it may pass, else set aside.
ingest::Verdict StoreFailed(const errs::Error& err) {
    kHandler.WithStatus(err).Errorf(
        "%s", errs::ErrorT(errs::ErrDBUpdateFailed, "Error while populating fileinfo", {err}).Error());
    return {db::Transient(err) ? ingest::Outcome::Retry : ingest::Outcome::DeadLetter, err.Text()};
}

}  // namespace

// The decoding, the run ids of a v1 chunk and what the store can do before it writes overlap the
// chunks before; writing waits for them.
ingest::Verdict ChunkApplier::Prepare(ingest::ChunkState& state) {
    if (state.entry.kind == ingest::ChunkKind::Reset) return {};
    auto prepared = std::make_shared<PreparedChunk>();
    if (errs::Error err = json::Unmarshal(state.payload, prepared->chunk)) {
        return {ingest::Outcome::DeadLetter, "the journaled chunk does not decode: " + err.Text()};
    }
    state.chunkNo = prepared->chunk.ChunkNo;
    prepared->origin = {state.entry.id, Digest(state.payload)};
    if (state.entry.kind == ingest::ChunkKind::V1) {
        if (errs::Error err = TakeRunIDs(*store_, prepared->chunk)) return StoreFailed(err);
    }
    auto [upsert, err] = store_->Files().PrepareUpsert(prepared->chunk, state.again);
    if (err) return StoreFailed(ReportApplied(err, prepared->chunk, &prepared->origin));
    prepared->upsert = std::move(upsert);
    state.prepared = std::move(prepared);
    return {};
}

ingest::Verdict ChunkApplier::Apply(ingest::ChunkState& state) {
    if (state.entry.kind == ingest::ChunkKind::Reset) return Reset(state);
    PreparedChunk& prepared = PreparedOf(state);
    // As received: what the store adds to the chunk for the aggregator is not a record applied.
    const size_t records = prepared.chunk.Files.size();
    errs::Error err;
    {
        const Timed timed(applyDuration_);
        err = store_->Files().ApplyUpsert(prepared.upsert, &prepared.origin);
    }
    if (err = ReportApplied(std::move(err), prepared.chunk, &prepared.origin); err) return StoreFailed(err);
    recordsApplied_.Add(records);
    return {};
}

ingest::Verdict ChunkApplier::PrepareForward(ingest::ChunkState& state) {
    if (state.entry.kind == ingest::ChunkKind::Reset) return {};
    const std::shared_ptr<void> held = std::move(state.prepared);
    const model::FilesBulkDataJSON& applied = static_cast<const PreparedChunk*>(held.get())->chunk;
    // What a dead letter would need is read back from the journal. The buffer itself is kept
    // for the worker's next chunk.
    const size_t received = state.payload.size();
    state.payload.clear();
    if (producer_ == nullptr) {
        // The service never starts without a producer; tests of the store step run without one.
        logging::LogFields{"MESSAGE QUEUE", "INIT", {}}.Errorf(
            "Error while sending the message to topic since producer is nil %v\n", mq::kInsightsTopic);
        ReportSendFailure(errs::NewText("Kafka producer is nil"));
        return {};
    }
    // A chunk over the producer's limit goes as several messages under the same key, which
    // keeps them in order on one partition.
    state.forward = EncodeForward(applied, mq::FileInfoValueBudget(producer_->MaxMessageBytes()), received);
    if (state.forward.size() > 1) {
        kHandler.Infof("Chunk %d of volume %s is forwarded as %d messages", applied.ChunkNo, applied.VolID,
                       state.forward.size());
    }
    return {};
}

// Forwards go out in the order the chunks came, one chunk's after the other's. Messages already sent
// are not sent again when a later one failed.
ingest::Verdict ChunkApplier::Forward(ingest::ChunkState& state) {
    if (state.forward.empty()) return {};
    const Timed timed(forwardDuration_);
    while (!state.forward.empty()) {
        mq::Message m;
        m.Topic = mq::kInsightsTopic;
        m.Key = mq::kKeyFileInfo;
        m.Value = std::move(state.forward.front());
        if (errs::Error sendErr = producer_->Send(m)) {
            state.forward.front() = std::move(*m.Value);
            forwardFailures_.Add();
            ReportSendFailure(sendErr);
            return {ingest::Outcome::Retry, sendErr.Text()};
        }
        state.forward.erase(state.forward.begin());
    }
    return {};
}

// In its turn: the chunks before it are applied to the old table first, and none after it before it.
ingest::Verdict ChunkApplier::Reset(ingest::ChunkState& state) {
    const std::string volume = state.payload;
    db::ChunkOrigin origin{state.entry.id, Digest(state.payload)};
    if (errs::Error err = store_->Files().ResetFileTable(volume, &origin, state.again)) {
        kHandler.WithStatus(err).Errorf("Resetting the file table of volume %s failed: %v", volume, err);
        return {db::Transient(err) ? ingest::Outcome::Retry : ingest::Outcome::DeadLetter, err.Text()};
    }
    // The chunks after it belong to a new scan, even one the same as a chunk before it.
    if (recent_ != nullptr) recent_->ForgetVolume(volume);
    return {};
}

void ChunkApplier::Forget(uint64_t belowJournalID) {
    const int64_t before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        kAppliedKeptSeconds;
    if (errs::Error err = store_->Files().ForgetAppliedChunks(belowJournalID, before)) {
        kHandler.WithStatus(err).Warnf("Records of applied chunks are kept for now: %v", err);
    }
}

}  // namespace listener
