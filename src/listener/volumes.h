#pragma once
// A volume's scan as its agent opens it: the summary that starts the run (and, on the current
// route, decides between a full and an incremental scan), and a volume the agent leaves out.

#include <cstdint>
#include <functional>
#include <string_view>

#include "db/db.h"
#include "errs/errs.h"
#include "model/records.h"

namespace listener {

// An agent's resid by name; the older routes look an unknown agent up at the policy service.
using AgentIDLookup = std::function<errs::Result<uint32_t>(std::string_view name)>;

// The lookup's answer for the older routes: ErrUnknownAgent passes through as it is (logged with
// `format`); any other failure becomes DBAccessFailed(`format`).
errs::Result<uint32_t> ResolveAgent(const AgentIDLookup& agentID, std::string_view name, const char* format);

struct Checkpoint {
    model::CheckPointEFLInfo info;
    bool incremental = false;
};

// Records the summary of a registered agent's volume and answers its checkpoint. The scan is
// incremental only when the agent asks for it and the volume has an epoch stored; otherwise the
// volume's file table is emptied. The volume id is checked as a table name before anything is
// written. `resetTable` empties the table; by default the store does it at once. The service has
// the pipeline do it in its turn among the volume's chunks, so that every chunk answered before
// the summary is applied to the old table first.
using TableReset = std::function<errs::Error(std::string_view volumeID)>;
errs::Result<Checkpoint> UpdateVolSummaryAndGetCheckpoint(db::SqlDb& store,
                                                          const model::VolMetadataJSON& summary,
                                                          const TableReset& resetTable = {});

// The older route: the summary with the collector's run ids filled in. The volumes an agent
// reports with one scan time share a run.
errs::Result<model::VolMetadataJSON> UpdateVolSummaryV1(db::SqlDb& store, const AgentIDLookup& agentID,
                                                        model::VolMetadataJSON summary);

// Stores a skipped volume's summary and status together under the agent of the summary.
errs::Error SkipVolumeForScan(db::SqlDb& store, model::SkipVolume request);

}  // namespace listener
