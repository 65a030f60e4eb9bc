#pragma once
// The upgrades of a database left by the two earlier releases, run at start-up before anything
// serves. Both are no-ops on a database without the old tables, so they run at every start.

#include <chrono>
#include <functional>

#include "db/db.h"
#include "errs/errs.h"
#include "listener/volumes.h"
#include "mq/producer.h"

namespace listener {

// Hands one message to the aggregator: the service's producer, a recorder in tests.
using Publish = std::function<errs::Error(const mq::Message&)>;

struct MigrationOptions {
    // A long copy reports its progress at most this often.
    std::chrono::seconds progressEvery{10};
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// From the first layout (volumesummary, statussummary, one "vol_" table per volume) to the current
// tables, forwarding every migrated record. Any volume that fails makes it return an error naming
// the volumes, with every old table of theirs kept. The steps finished are recorded in the
// database, so that the next start resumes after them; a step cut off is repeated whole, and what
// it had forwarded is forwarded again.
errs::Error MigrateSP1toSP2(db::SqlDb& store, const AgentIDLookup& agentID, const Publish& producer,
                            const MigrationOptions& options = {});

// From the shared "fileinfo" table to the per-volume file tables; stops at the first failure and
// keeps "fileinfo", which is dropped only once every row of it is copied.
errs::Error UpdateSP2(db::SqlDb& store, const MigrationOptions& options = {});

}  // namespace listener
