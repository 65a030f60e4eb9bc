/*
 * Writes the scan status of a volume to the store, for the current routes and the older ones. The
 * current pair uses the run ids that came with the status. The V1 pair first fills them in from
 * the volume's last scan time, then writes the summary row, and last copies the status to the run
 * history. Store failures come back as DBAccessFailed with a message for the step.
 */
#include "listener/statuses.h"

#include "listener/errors.h"

namespace listener {

namespace {

constexpr char kInsertFailed[] = "Error while trying to insert Data into status Summary Table %v\n";
constexpr char kUpdateFailed[] = "Error while trying to update Data into status Summary Table %v\n";
constexpr char kRunIDFailed[] = "Error while trying to get runid: %v\n";

// Replaces whatever run ids the caller sent. On failure the status keeps its old ids, because both
// are set only after the lookup succeeded.
errs::Error FillRunIDs(db::SqlDb& store, model::VolumeScanStatus& status) {
    auto [ids, err] = store.Scans().GetRunIDsFromLastScanTime(status.VolumeID, status.LastScannedTime);
    if (err) return DBAccessFailed(kRunIDFailed, err);
    status.RunID = ids.runID;
    status.ScannerRunID = ids.scannerRunID;
    return {};
}

// Passes ScannerRunID to the history update, so FillRunIDs must have run on this status before.
errs::Error CopyToRunHistory(db::SqlDb& store, const model::VolumeScanStatus& status) {
    return store.Scans().UpdateScannerRunHistory(
        {status.ScannerRunID, status.EndTime, status.Status, status.Description});
}

}  // namespace

// The agent name is resolved first because the new row needs the resid; for an unknown agent no
// row is added.
errs::Error PopulateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status) {
    auto [resid, err] = store.Agents().GetAgentIdByName(status.AgentName);
    if (err) return DBAccessFailed(kInsertFailed, err);
    if (auto addErr = store.Scans().AddVolumeScanSummary(status, resid))
        return DBAccessFailed(kInsertFailed, addErr);
    return nullptr;
}

errs::Error UpdateStatusSummaryTable(db::SqlDb& store, const model::VolumeScanStatus& status) {
    if (auto err = store.Scans().UpdateVolumeScanSummary(status)) {
        return DBAccessFailed(kUpdateFailed, err);
    }
    return nullptr;
}

// The status is taken by value and returned with each result. After FillRunIDs it carries the ids
// even when a later step fails.
errs::Result<model::VolumeScanStatus> InsertStatusSummaryV1(db::SqlDb& store, const AgentIDLookup& agentID,
                                                            model::VolumeScanStatus status) {
    auto [resid, agentErr] =
        ResolveAgent(agentID, status.AgentName, "Error while trying to get agent resid: %v\n");
    if (agentErr) return {status, agentErr};
    if (errs::Error err = FillRunIDs(store, status)) return {status, err};
    if (errs::Error err = store.Scans().AddVolumeScanSummary(status, resid)) {
        return {status, DBAccessFailed(kInsertFailed, err)};
    }
    if (errs::Error err = CopyToRunHistory(store, status))
        return {status, DBAccessFailed(kInsertFailed, err)};
    return {status, {}};
}

errs::Result<model::VolumeScanStatus> UpdateStatusSummaryV1(db::SqlDb& store,
                                                            model::VolumeScanStatus status) {
    // No agent is resolved here, unlike on insert: the update works from the status alone, so the
    // run ids must be filled in before it.
    if (errs::Error err = FillRunIDs(store, status)) return {status, err};
    if (errs::Error err = store.Scans().UpdateVolumeScanSummary(status))
        return {status, DBAccessFailed(kUpdateFailed, err)};
    if (errs::Error err = CopyToRunHistory(store, status))
        return {status, DBAccessFailed(kUpdateFailed, err)};
    return {status, {}};
}

}  // namespace listener
