#include "listener/statuses.h"

#include "listener/errors.h"

namespace listener {

namespace {

constexpr char kInsertFailed[] = "Error while trying to insert Data into status Summary Table %v\n";

}  // namespace

errs::Error PopulateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status) {
    auto [resid, err] = store.GetAgentIdByName(status.AgentName);
    if (err) return DBAccessFailed(kInsertFailed, err);
    if (auto addErr = store.AddVolumeScanSummary(status, resid)) return DBAccessFailed(kInsertFailed, addErr);
    return nullptr;
}

errs::Error UpdateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status) {
    if (auto err = store.UpdateVolumeScanSummary(status)) {
        return DBAccessFailed("Error while trying to update Data into status Summary Table %v\n", err);
    }
    return nullptr;
}

}  // namespace listener
