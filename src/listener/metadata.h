#pragma once
// File-metadata chunks: applying a chunk to the volume's file table and forwarding what was
// applied to the aggregator.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/db.h"
#include "errs/errs.h"
#include "ingest/pipeline.h"
#include "ingest/recent_chunks.h"
#include "metrics/metrics.h"
#include "model/records.h"
#include "mq/producer.h"

namespace listener {

// The route a chunk came on. The values are what a queued task prints.
enum class APIVersion : uint8_t {
    V1 = 0,  // older agents; the ids are made up here
    V2 = 1,  // agents that send their own ids
};

// Fills the buffer with random bytes, or says why it cannot.
using RandomSource = std::function<errs::Error(std::span<unsigned char> out)>;
// OpenSSL's generator.
errs::Error CryptoRandom(std::span<unsigned char> out);

// Applies a journaled chunk and forwards the result. A failure that may pass (the store or the
// broker gone) is retried by the pipeline; a forward that failed is sent again without applying the
// chunk again.
class ChunkApplier : public ingest::ChunkHandler {
  public:
    // Without a producer (tests of the store step) an applied chunk is not forwarded.
    // With a registry, failed sends are counted there; it must outlive the applier.
    // With `recent`, a volume's keys are forgotten when its table is reset.
    ChunkApplier(db::SqlDb* store, mq::Producer* producer, metrics::Registry* registry = nullptr,
                 ingest::RecentChunks* recent = nullptr);
    ingest::Verdict Prepare(ingest::ChunkState& state) override;
    ingest::Verdict Apply(ingest::ChunkState& state) override;
    ingest::Verdict PrepareForward(ingest::ChunkState& state) override;
    ingest::Verdict Forward(ingest::ChunkState& state) override;
    // Drops the records of chunks below the journal id that were applied longer ago than
    // kAppliedKeptSeconds.
    void Forget(uint64_t belowJournalID) override;

  private:
    ingest::Verdict Reset(ingest::ChunkState& state);
    db::SqlDb* store_;
    mq::Producer* producer_;
    ingest::RecentChunks* recent_;
    metrics::Registry ownMetrics_;
    metrics::Counter& forwardFailures_;
    metrics::Counter& recordsApplied_;
    metrics::Histogram& applyDuration_;
    metrics::Histogram& forwardDuration_;
};

// How long the record of an applied chunk is kept once the journal no longer holds it.
inline constexpr int64_t kAppliedKeptSeconds = 3600;

// The hex SHA-256 of the bytes.
std::string Digest(std::string_view bytes);

// Applies a v2 chunk; the result carries the records received followed by the "Delete" records of
// the rows the chunk removed. `again` and `origin` as for the store's UpsertFileInfoInPlace.
errs::Result<model::FilesBulkDataJSON> PopulateFileInfo(db::SqlDb& store, model::FilesBulkDataJSON chunk,
                                                        bool again = false,
                                                        db::ChunkOrigin* origin = nullptr);
// Gives every record of a v1 chunk fresh ids and the volume's newest run ids, then applies it. A
// chunk whose ids cannot all be made is not applied and comes back as received, with the error.
errs::Result<model::FilesBulkDataJSON> PopulateFileInfoV1(db::SqlDb& store, model::FilesBulkDataJSON chunk,
                                                          const RandomSource& random = CryptoRandom);
// The two halves of that: the ids are made when the chunk arrives, before it is journaled, so a
// chunk applied again after a crash writes the same rows rather than new ones.
errs::Error AssignFileIDs(model::FilesBulkDataJSON& chunk, const RandomSource& random = CryptoRandom);
errs::Result<model::FilesBulkDataJSON> ApplyV1(db::SqlDb& store, model::FilesBulkDataJSON chunk,
                                               bool again = false, db::ChunkOrigin* origin = nullptr);
// The first half of ApplyV1: every record takes the volume's newest run ids, read from the store.
errs::Error TakeRunIDs(db::SqlDb& store, model::FilesBulkDataJSON& chunk);

// The applied chunk as forwarded: one encoded chunk, or, when that is longer than maxValueBytes,
// several, each with the chunk's own fields and a run of its records in order, each within the
// limit unless a single record alone is over it. `expectedBytes`, when known, is about what the
// encoding takes (the chunk as it was received), so that it is written into room made once.
std::vector<std::string> EncodeForward(const model::FilesBulkDataJSON& applied, size_t maxValueBytes,
                                       size_t expectedBytes = 0);

// A random (version 4) UUID in its 36-character lower-case form, or the random source's failure.
errs::Result<std::string> NewUUID(const RandomSource& random = CryptoRandom);

}  // namespace listener
