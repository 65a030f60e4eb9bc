#include "listener/statuses.h"

#include "logging/logging.h"

namespace listener {

namespace {

errs::Error Failed(const char* format, const errs::Error& cause) {
    errs::Error err = errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf(format, cause), cause);
    logging::LogFields{"COLLECTOR", "EXECUTE", err}.Errorf(format, cause);
    return err;
}

constexpr char kInsertFailed[] = "Error while trying to insert Data into status Summary Table %v\n";

}  // namespace

errs::Error PopulateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status) {
    auto [resid, err] = store.GetAgentIdByName(status.AgentName);
    if (err) return Failed(kInsertFailed, err);
    if (auto addErr = store.AddVolumeScanSummary(status, resid)) return Failed(kInsertFailed, addErr);
    return nullptr;
}

errs::Error UpdateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status) {
    if (auto err = store.UpdateVolumeScanSummary(status)) {
        return Failed("Error while trying to update Data into status Summary Table %v\n", err);
    }
    return nullptr;
}

}  // namespace listener
