#pragma once
// A volume's scan status in a run, as its agent reports it.

#include "db/db.h"
#include "errs/errs.h"
#include "model/records.h"

namespace listener {

// Stores a new status row for the agent named in it, with the run ids the agent sent.
errs::Error PopulateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status);
// Changes the status, description and end time of the volume's row in the run.
errs::Error UpdateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status);

}  // namespace listener
