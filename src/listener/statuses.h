#pragma once
// A volume's scan status in a run, as its agent reports it.

#include "db/db.h"
#include "errs/errs.h"
#include "listener/volumes.h"
#include "model/records.h"

namespace listener {

// Stores a new status row for the agent named in it, with the run ids the agent sent.
errs::Error PopulateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status);
// Changes the status, description and end time of the volume's row in the run.
errs::Error UpdateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status);

// The older routes find the run ids from the volume's summary with the same scan time, and copy
// the volume's status onto the run's history row. Both answer the status with its run ids.
errs::Result<model::VolumeScanStatus> InsertStatusSummaryV1(db::SqlDb& store, const AgentIDLookup& agentID,
                                                            model::VolumeScanStatus status);
errs::Result<model::VolumeScanStatus> UpdateStatusSummaryV1(db::SqlDb& store, model::VolumeScanStatus status);

}  // namespace listener
