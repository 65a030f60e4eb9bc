#pragma once
// File-metadata chunks: the task that applies a chunk to the volume's file table and forwards
// what was applied to the aggregator.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/db.h"
#include "errs/errs.h"
#include "model/records.h"
#include "mq/producer.h"
#include "pool/task.h"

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

class MetadataTask : public pool::Task {
  public:
    MetadataTask(APIVersion version, model::FilesBulkDataJSON files, mq::Producer* producer, db::SqlDb* store)
        : Version(version), Files(std::move(files)), Producer(producer), Store(store) {}
    void Execute() override;
    void Format(gofmt::State& s) const override;

    APIVersion Version;
    model::FilesBulkDataJSON Files;
    mq::Producer* Producer;
    db::SqlDb* Store;
};

// Applies a v2 chunk; the result carries the records received followed by the "Delete" records of
// the rows the chunk removed.
errs::Result<model::FilesBulkDataJSON> PopulateFileInfo(db::SqlDb& store, model::FilesBulkDataJSON chunk);
// Gives every record of a v1 chunk fresh ids and the volume's newest run ids, then applies it. A
// chunk whose ids cannot all be made is not applied and comes back as received, with the error.
errs::Result<model::FilesBulkDataJSON> PopulateFileInfoV1(db::SqlDb& store, model::FilesBulkDataJSON chunk,
                                                          const RandomSource& random = CryptoRandom);

// The applied chunk as forwarded: one encoded chunk, or, when that is longer than maxValueBytes,
// several, each with the chunk's own fields and a run of its records in order, each within the
// limit unless a single record alone is over it.
std::vector<std::string> EncodeForward(const model::FilesBulkDataJSON& applied, size_t maxValueBytes);

// A random (version 4) UUID in its 36-character lower-case form, or the random source's failure.
errs::Result<std::string> NewUUID(const RandomSource& random = CryptoRandom);

}  // namespace listener
