#pragma once
// File-metadata chunks: the task that applies a chunk to the volume's file table and forwards
// what was applied to the aggregator.

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "errs/errs.h"
#include "model/records.h"
#include "mq/producer.h"
#include "pool/task.h"

namespace listener {

// 0: a chunk of the v1 route (ids made up here); 1: the v2 route.
using APIVersion = uint8_t;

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
// Gives every record of a v1 chunk fresh ids and the volume's newest run ids, then applies it.
errs::Result<model::FilesBulkDataJSON> PopulateFileInfoV1(db::SqlDb& store, model::FilesBulkDataJSON chunk);

// The applied chunk as forwarded: one encoded chunk, or, when that is longer than maxValueBytes,
// several, each with the chunk's own fields and a run of its records in order, each within the
// limit unless a single record alone is over it.
std::vector<std::string> EncodeForward(const model::FilesBulkDataJSON& applied, size_t maxValueBytes);

// A random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();

}  // namespace listener
