// The two routes on which scanner agents post chunks of file records. The handler checks the chunk
// and answers once it is in the journal; a worker applies and forwards it.

#include "api/file_metadata.h"

#include <map>

#include "db/db.h"
#include "json/json.h"
#include "listener/metadata.h"
#include "logging/logging.h"
#include "mq/producer.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};
// What an agent refused for lack of room is told to wait: about how long a worker takes to make
// room by finishing a few chunks.
constexpr int kRetryAfterSeconds = 5;
// A body up to this size is parsed before it is measured: whatever it holds, its parse takes a few
// megabytes at most, and measuring it off the parse saves a pass over its text. A larger one is
// measured first, so that one over a limit costs no more than its own bytes.
constexpr size_t kMeasureFirstBytes = 1 << 20;

// A refusal the agent is told to send again after a while.
errs::Error RetryLater(rest::ResponseWriter& w, std::string text) {
    w.Headers().set("Retry-After", std::to_string(kRetryAfterSeconds));
    return rest::PlainText(503, std::move(text));
}

}  // namespace

uint64_t CheckCost(size_t bodyBytes, size_t keptRecords) {
    return kCheckBytesPerBodyByte * bodyBytes + keptRecords * sizeof(model::FileJSON);
}

std::optional<CheckGate::Held> CheckGate::Enter(uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    bytes = std::min(bytes, budget_);
    std::unique_lock lock(mu_);
    if (waiting_.empty() && FitsLocked(bytes)) {
        --free_;
        used_ += bytes;
        return Held(this, bytes);
    }
    Waiter me(bytes);
    const auto at = waiting_.insert(waiting_.end(), &me);
    if (!me.cv.wait_until(lock, deadline, [&me] { return me.admitted; })) {
        waiting_.erase(at);
        // A waiter that gave up at the head may have kept back the ones behind it.
        AdmitLocked();
        return std::nullopt;
    }
    return Held(this, bytes);
}

void CheckGate::AdmitLocked() {
    while (!waiting_.empty() && FitsLocked(waiting_.front()->bytes)) {
        Waiter* w = waiting_.front();
        waiting_.pop_front();
        --free_;
        used_ += w->bytes;
        w->admitted = true;
        w->cv.notify_one();
    }
}

void CheckGate::Leave(uint64_t bytes) {
    std::lock_guard lock(mu_);
    ++free_;
    used_ -= bytes;
    AdmitLocked();
}

size_t FileMetadataBase::MaxMessageBytes() const {
    const mq::Producer* producer = CALSession->AggProd;
    return producer != nullptr ? producer->MaxMessageBytes() : mq::kDefaultMaxMessageBytes;
}

size_t FileMetadataBase::ForwardBudget() const { return mq::FileInfoValueBudget(MaxMessageBytes()); }

bool FileMetadataBase::MayHoldUnforwardable(size_t bodyBytes, size_t volIdBytes) const {
    // The forward of a record grows by at most 6 bytes per byte received (a "<" becomes "\u003c")
    // plus what the v1 route adds: only a body that large can hold a record the producer would
    // refuse.
    return 6 * bodyBytes + 1024 + 6 * volIdBytes > ForwardBudget();
}

std::string FileMetadataBase::TooLarge(const json::DocumentSize& size) const {
    if (size.memberArrayElements > limits_.maxRecords) {
        return gofmt::Sprintf("Chunk too large: more than %d records", limits_.maxRecords);
    }
    return {};
}

std::string FileMetadataBase::BadVolumeID(std::string_view volumeID) const {
    // The id is not repeated: it may be as long as the body.
    if (volumeID.empty()) return "Invalid volume id: it is empty";
    const std::string table = db::FileTableName(volumeID);
    if (!db::ValidTableName(table)) {
        return "Invalid volume id: only ASCII letters, digits, \"-\" and \"_\" can name its table";
    }
    const db::DatastoreType dialect =
        CALSession->Store != nullptr ? CALSession->Store->Type() : db::DatastoreType::MySQL;
    if (const size_t limit = db::MaxTableNameLength(dialect); table.size() > limit) {
        return gofmt::Sprintf("Invalid volume id: its table name would be %d characters, more than %d",
                              table.size(), limit);
    }
    return {};
}

std::string ChunkHeaderLine(const model::FilesBulkDataJSON& chunk) {
    std::map<std::string_view, size_t> byAction;
    for (const auto& f : chunk.Files) ++byAction[f.Action];
    std::string counts;
    size_t named = 0;
    size_t otherRecords = 0;
    for (const auto& [action, n] : byAction) {
        if (named == kMaxActionsNamed) {
            otherRecords += n;
            continue;
        }
        if (named++ > 0) counts += ", ";
        counts += action.empty() ? std::string_view("no action") : action;
        counts += ' ';
        counts += std::to_string(n);
    }
    if (byAction.size() > kMaxActionsNamed) {
        counts += gofmt::Sprintf(", and %d records of %d other actions", otherRecords,
                                 byAction.size() - kMaxActionsNamed);
    }
    std::string line =
        gofmt::Sprintf("Adding file info for chunk %d of volume %s, run %d, %s: %d records", chunk.ChunkNo,
                       chunk.VolID, chunk.RunID, chunk.IsInc ? "incremental" : "full", chunk.Files.size());
    if (!counts.empty()) line += " (" + counts + ")";
    return line;
}

std::string FileMetadataBase::TooLarge(const rest::Request& r, const model::FilesBulkDataJSON& chunk) const {
    if (!MayHoldUnforwardable(r.body.size(), chunk.VolID.size())) return {};
    const size_t added = 1024 + 6 * chunk.VolID.size();
    const size_t budget = ForwardBudget();
    model::FilesBulkDataJSON envelope;
    envelope.VolID = chunk.VolID;
    envelope.Files = json::Slice<model::FileJSON>::Empty();
    const size_t base = json::Marshal(envelope).size() + added;
    for (const auto& f : chunk.Files) {
        if (base + json::Marshal(f).size() > budget) {
            return gofmt::Sprintf("Chunk too large: a record cannot be forwarded in a message of %d bytes",
                                  MaxMessageBytes());
        }
    }
    return {};
}

errs::Error FileMetadataBase::Serve(rest::ResponseWriter& w, rest::Request& r, listener::APIVersion version) {
    // The body has been read whole by the server, which answers a body it cannot read itself.
    // A v2 chunk's records are decoded again from the journal by the worker that applies it, so
    // here they are only checked, unless this thread needs them: to make v1 ids, to log the chunk,
    // or to measure records that might not fit a message (the volume id is in the body, so its
    // size is bounded by the body's).
    const bool logChunk = logging::Enabled(logging::Level::Info);
    const bool keepRecords =
        version == listener::APIVersion::V1 || logChunk || MayHoldUnforwardable(r.body.size(), r.body.size());
    // An oversized body is refused as such whether it is valid JSON or not. A large one, or one whose
    // records are kept, is measured from its text first: that pass allocates nothing, so it is made
    // before the wait for the gate, and the check's cost is known before it is let in. Any other is
    // measured off its parse.
    std::optional<json::DocumentSize> measure;
    if (keepRecords || r.body.size() > kMeasureFirstBytes) {
        measure = json::MeasureDocument(r.body);
        if (std::string refusal = TooLarge(*measure); !refusal.empty()) {
            kHandler.Errorf("%s", refusal);
            return rest::PlainText(413, std::move(refusal));
        }
    }
    // Held until the chunk is ready to journal: the journal's flush is shared by every chunk
    // waiting on it, so it is waited for outside the gate.
    const size_t kept = keepRecords ? measure->memberArrayElements : 0;
    std::optional<CheckGate::Held> checking =
        checks_ ? checks_->Enter(CheckCost(r.body.size(), kept)) : std::nullopt;
    if (checks_ && !checking)
        return RetryLater(w, "Too many chunks being checked, chunk not accepted; retry later ");
    const auto release = [&checking] {
        if (checking) checking->Release();
    };
    model::FilesBulkDataJSON chunk;
    std::string refusal;
    auto admit = [&](const json::DocumentSize& size) -> errs::Error {
        if (!measure) refusal = TooLarge(size);
        return refusal.empty() ? errs::Error{} : errs::NewText(refusal);
    };
    const errs::Error decodeErr = json::UnmarshalAdmitted(r.body, chunk, !keepRecords, admit);
    // Text that does not parse is never measured off its parse.
    if (decodeErr && !measure && refusal.empty()) refusal = TooLarge(json::MeasureDocument(r.body));
    if (!refusal.empty()) {
        kHandler.Errorf("%s", refusal);
        return rest::PlainText(413, std::move(refusal));
    }
    if (decodeErr) {
        kHandler.WithStatus(decodeErr).Errorf("Error while trying to parse JSON . Invalid JSON ");
        return rest::PlainText(400, "Invalid JSON ", decodeErr);
    }
    // No store could take it and no retry mends it: the agent must be told now, not the dead letters.
    if (std::string reason = BadVolumeID(chunk.VolID); !reason.empty()) {
        kHandler.Errorf("%s", reason);
        return rest::PlainText(400, std::move(reason));
    }
    if (std::string reason = TooLarge(r, chunk); !reason.empty()) {
        kHandler.Errorf("%s", reason);
        return rest::PlainText(413, std::move(reason));
    }
    if (logChunk) {
        if (limits_.logFiles) {
            kHandler.Infof("Adding file info for %v", chunk);
        } else {
            kHandler.Infof("%s", ChunkHeaderLine(chunk));
        }
    }
    // A chunk taken before, sent again because its answer was lost, is answered as then.
    ingest::RecentChunks* recent = CALSession->recent.get();
    const ingest::ChunkKey key{
        chunk.VolID, chunk.RunID, chunk.ChunkNo, recent != nullptr ? listener::Digest(r.body) : std::string(),
        version == listener::APIVersion::V1 ? ingest::ChunkKind::V1 : ingest::ChunkKind::V2};
    switch (recent != nullptr ? recent->Claim(key) : ingest::RecentChunks::Claimed::New) {
        case ingest::RecentChunks::Claimed::New:
            break;
        case ingest::RecentChunks::Claimed::Taken:
            release();
            kHandler.Infof(
                "Chunk %d of volume %s was taken before; it is answered again and not applied twice",
                chunk.ChunkNo, chunk.VolID);
            w.WriteHeader(200);
            return {};
        case ingest::RecentChunks::Claimed::Claimed:
            // Its first sending may still fail to be stored: this one must not be told it was.
            release();
            return RetryLater(w, "The same chunk is being stored, chunk not accepted; retry later ");
    }
    errs::Error err;
    if (version == listener::APIVersion::V1) {
        // The made-up ids are journaled with the chunk, so applying it again writes the same rows.
        if (err = listener::AssignFileIDs(chunk); err) {
            if (recent != nullptr) recent->Release(key);
            return rest::PlainText(500, "Chunk not accepted: file ids could not be made ", err);
        }
        const std::string journaled = json::Marshal(chunk);
        release();
        err = CALSession->Chunks->Submit(ingest::ChunkKind::V1, chunk.VolID, journaled);
    } else {
        release();
        err = CALSession->Chunks->Submit(ingest::ChunkKind::V2, chunk.VolID, r.body);
    }
    if (err) {
        // The chunk was not taken: the agent must send it again rather than believe it applied.
        if (recent != nullptr) recent->Release(key);
        if (err == ingest::ErrShuttingDown()) return rest::PlainText(503, ingest::kShuttingDown, err);
        if (err == ingest::ErrJournalFull())
            return RetryLater(w, "Too many chunks waiting, chunk not accepted; retry later ");
        // The disk is full, not broken: room comes back as chunks are applied or space is freed.
        if (err == ingest::ErrJournalNoSpace())
            return RetryLater(w, "No room to store the chunk, chunk not accepted; retry later ");
        kHandler.WithStatus(err).Errorf("Journaling chunk %d of volume %s failed: %v", chunk.ChunkNo,
                                        chunk.VolID, err);
        return rest::PlainText(500, "Chunk not accepted: it could not be stored ", err);
    }
    if (recent != nullptr) recent->Taken(key);
    w.WriteHeader(200);
    return {};
}

}  // namespace api
