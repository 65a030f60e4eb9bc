// The two routes on which scanner agents post chunks of file records. The handler checks the chunk
// and answers once it is in the journal; a worker applies and forwards it.

#include "api/file_metadata.h"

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

}  // namespace

size_t FileMetadataBase::MaxMessageBytes() const {
    const mq::Producer* producer = CALSession->AggProd;
    return producer != nullptr ? producer->MaxMessageBytes() : mq::kDefaultMaxMessageBytes;
}

size_t FileMetadataBase::ForwardBudget() const {
    return MaxMessageBytes() - mq::kMessageOverheadBytes - sizeof(mq::kKeyFileInfo);
}

bool FileMetadataBase::MayHoldUnforwardable(size_t bodyBytes, size_t volIdBytes) const {
    // The forward of a record grows by at most 6 bytes per byte received (a "<" becomes "\u003c")
    // plus what the v1 route adds: only a body that large can hold a record the producer would
    // refuse.
    return 6 * bodyBytes + 1024 + 6 * volIdBytes > ForwardBudget();
}

std::string FileMetadataBase::TooLarge(const json::DocumentSize& size, size_t bodyBytes) const {
    if (size.memberArrayElements > limits_.maxRecords ||
        size.nodes > limits_.maxRecords * ChunkLimits::kNodesPerRecord) {
        return gofmt::Sprintf("Chunk too large: more than %d records", limits_.maxRecords);
    }
    // A decoded record holds its fields whether the wire carried them or not: records far
    // smaller than any agent sends would cost many times their bytes while they wait.
    if (size.memberArrayElements * sizeof(model::FileJSON) >
        ChunkLimits::kDecodedPerWireByte * bodyBytes + ChunkLimits::kDecodedAllowance) {
        return gofmt::Sprintf("Chunk too large: %d records in %d bytes", size.memberArrayElements, bodyBytes);
    }
    return {};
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
    // Held until the chunk is ready to journal: the journal's flush is shared by every chunk
    // waiting on it, so it is waited for outside the gate.
    CheckGate::Held checking = checks_ ? checks_->Enter() : CheckGate::Held(nullptr);
    const bool logChunk = logging::Enabled(logging::Level::Info);
    const bool keepRecords =
        version == listener::APIVersion::V1 || logChunk || MayHoldUnforwardable(r.body.size(), r.body.size());
    model::FilesBulkDataJSON chunk;
    // An oversized body is refused as such whether it is valid JSON or not. One that parses is
    // measured off the parse, before any record is decoded; one that does not is measured from its
    // text, which costs a pass of its own only on that path.
    bool measured = false;
    std::string refusal;
    auto admit = [&](const json::DocumentSize& size) -> errs::Error {
        measured = true;
        refusal = TooLarge(size, r.body.size());
        return refusal.empty() ? errs::Error{} : errs::NewText(refusal);
    };
    const errs::Error decodeErr = json::UnmarshalAdmitted(r.body, chunk, !keepRecords, admit);
    if (!measured) refusal = TooLarge(json::MeasureDocument(r.body), r.body.size());
    if (!refusal.empty()) {
        rest::PlainTextError(w, refusal, 413);
        kHandler.Errorf("%s", refusal);
        return {};
    }
    if (decodeErr) {
        rest::PlainTextError(w, "Invalid JSON ", 400);
        kHandler.WithStatus(decodeErr).Errorf("Error while trying to parse JSON . Invalid JSON ");
        return {};
    }
    if (const std::string reason = TooLarge(r, chunk); !reason.empty()) {
        rest::PlainTextError(w, reason, 413);
        kHandler.Errorf("%s", reason);
        return {};
    }
    if (logChunk) kHandler.Infof("Adding file info for %v", chunk);
    errs::Error err;
    if (version == listener::APIVersion::V1) {
        // The made-up ids are journaled with the chunk, so applying it again writes the same rows.
        if (err = listener::AssignFileIDs(chunk); err) {
            rest::PlainTextError(w, "Chunk not accepted: file ids could not be made ", 500);
            return {};
        }
        const std::string journaled = json::Marshal(chunk);
        checking.Release();
        err = CALSession->Chunks->Submit(ingest::ChunkKind::V1, chunk.VolID, journaled);
    } else {
        checking.Release();
        err = CALSession->Chunks->Submit(ingest::ChunkKind::V2, chunk.VolID, r.body);
    }
    if (err) {
        // The chunk was not taken: the agent must send it again rather than believe it applied.
        if (err.Text() == ingest::kShuttingDown) {
            rest::PlainTextError(w, ingest::kShuttingDown, 503);
        } else if (err.Text() == ingest::kJournalFull) {
            w.Headers().set("Retry-After", std::to_string(kRetryAfterSeconds));
            rest::PlainTextError(w, "Too many chunks waiting, chunk not accepted; retry later ", 503);
        } else {
            kHandler.WithStatus(err).Errorf("Journaling chunk %d of volume %s failed: %v", chunk.ChunkNo,
                                            chunk.VolID, err);
            rest::PlainTextError(w, "Chunk not accepted: it could not be stored ", 500);
        }
        return {};
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace api
