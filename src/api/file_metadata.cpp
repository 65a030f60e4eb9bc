// The two routes on which scanner agents post chunks of file records. The handler only checks the
// chunk and queues it; a worker applies and forwards it.

#include "api/file_metadata.h"

#include "json/json.h"
#include "listener/metadata.h"
#include "logging/logging.h"
#include "mq/producer.h"

namespace api {

namespace {

const logging::LogFields kHandler{"COLLECTOR", "HANDLER", {}};

}  // namespace

std::string FileMetadataBase::TooLarge(const rest::Request& r, const model::FilesBulkDataJSON* chunk) const {
    if (chunk == nullptr) {
        const json::DocumentSize size = json::MeasureDocument(r.body);
        if (size.memberArrayElements > limits_.maxRecords ||
            size.nodes > limits_.maxRecords * ChunkLimits::kNodesPerRecord) {
            return gofmt::Sprintf("Chunk too large: more than %d records", limits_.maxRecords);
        }
        // A decoded record holds its fields whether the wire carried them or not: records far
        // smaller than any agent sends would cost many times their bytes while they wait.
        if (size.memberArrayElements * sizeof(model::FileJSON) >
            ChunkLimits::kDecodedPerWireByte * r.body.size() + ChunkLimits::kDecodedAllowance) {
            return gofmt::Sprintf("Chunk too large: %d records in %d bytes", size.memberArrayElements,
                                  r.body.size());
        }
        return {};
    }
    // The forward of a record grows by at most 6 bytes per byte received (a "<" becomes "\u003c")
    // plus what the v1 route adds: only a body that large can hold a record the producer would
    // refuse, and only then is each record measured.
    const mq::Producer* producer = CALSession->AggProd;
    const size_t maxMessage = producer != nullptr ? producer->MaxMessageBytes() : mq::kDefaultMaxMessageBytes;
    const size_t added = 1024 + 6 * chunk->VolID.size();
    const size_t budget = maxMessage - mq::kMessageOverheadBytes - sizeof(mq::kKeyFileInfo);
    if (6 * r.body.size() + added <= budget) return {};
    model::FilesBulkDataJSON envelope;
    envelope.VolID = chunk->VolID;
    envelope.Files = json::Slice<model::FileJSON>::Empty();
    const size_t base = json::Marshal(envelope).size() + added;
    for (const auto& f : chunk->Files) {
        if (base + json::Marshal(f).size() > budget) {
            return gofmt::Sprintf("Chunk too large: a record cannot be forwarded in a message of %d bytes",
                                  maxMessage);
        }
    }
    return {};
}

errs::Error FileMetadataBase::Serve(rest::ResponseWriter& w, rest::Request& r, listener::APIVersion version) {
    // The body has been read whole by the server, which answers a body it cannot read itself.
    if (const std::string reason = TooLarge(r, nullptr); !reason.empty()) {
        rest::PlainTextError(w, reason, 413);
        kHandler.Errorf("%s", reason);
        return {};
    }
    model::FilesBulkDataJSON chunk;
    if (errs::Error err = json::Unmarshal(r.body, chunk)) {
        rest::PlainTextError(w, "Invalid JSON ", 400);
        kHandler.WithStatus(err).Errorf("Error while trying to parse JSON . Invalid JSON ");
        return {};
    }
    if (const std::string reason = TooLarge(r, &chunk); !reason.empty()) {
        rest::PlainTextError(w, reason, 413);
        kHandler.Errorf("%s", reason);
        return {};
    }
    kHandler.Infof("Adding file info for %v", chunk);
    auto task = std::make_shared<listener::MetadataTask>(version, std::move(chunk), CALSession->AggProd,
                                                         CALSession->Store);
    if (errs::Error err = CALSession->CollectorBrokers->AddTask(task)) {
        // The chunk was not taken: the agent must send it again rather than believe it applied.
        rest::PlainTextError(w, "Service is shutting down, chunk not accepted ", 503);
        return {};
    }
    w.WriteHeader(200);
    return {};
}

}  // namespace api
