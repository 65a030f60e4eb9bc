/*
 * Opens a volume's scan in the store, or records that the volume is skipped. On the current route
 * the summary is written, the volume's epoch is read, and the two together decide whether the file
 * table is kept for an incremental scan or reset for a full one. The older route does a full scan
 * each time and hands the summary back with its run ids filled in. A step that fails ends the
 * call, so later steps can rely on the earlier ones.
 */
#include "listener/volumes.h"

#include "listener/errors.h"
#include "logging/logging.h"

namespace listener {

namespace {

constexpr char kSummaryInsertFailed[] = "Error while trying to insert Data into volume Summary Table %v\n";

}  // namespace

errs::Result<uint32_t> ResolveAgent(const AgentIDLookup& agentID, std::string_view name, const char* format) {
    auto [resid, err] = agentID(name);
    // Returned unwrapped so that the caller can still compare it with ErrUnknownAgent. The log
    // entry is written here because this path does not go through DBAccessFailed.
    if (err == ErrUnknownAgent) {
        logging::LogFields{"COLLECTOR", "EXECUTE", {}}.Errorf(format, err);
        return {0, err};
    }
    if (err) return {0, DBAccessFailed(format, err)};
    return {resid, {}};
}

errs::Result<Checkpoint> UpdateVolSummaryAndGetCheckpoint(db::SqlDb& store,
                                                          const model::VolMetadataJSON& summary,
                                                          const TableReset& resetTable) {
    auto [resid, agentErr] = store.Agents().GetAgentIdByName(summary.ServerName);
    if (agentErr) return {{}, DBAccessFailed(kSummaryInsertFailed, agentErr)};
    // A volume whose table cannot exist would leave a row that later counts as a previous run.
    if (errs::Error nameErr = store.Files().CheckFileTableName(summary.VolumeID)) {
        return {{}, DBAccessFailed(kSummaryInsertFailed, nameErr)};
    }
    // Runs before the epoch is read and the table is reset: its run id and last status go into the
    // checkpoint answered at the end.
    auto [inserted, insertErr] = store.Scans().UpdateVolSummaryAndGetLastScanStatus(summary, resid);
    if (insertErr) return {{}, DBAccessFailed(kSummaryInsertFailed, insertErr)};
    auto [epoch, epochErr] = store.Epochs().GetEpoch(summary.VolumeID);
    if (epochErr) {
        return {
            Checkpoint{{}, summary.IsIncr},
            DBAccessFailed("Error while trying to get epoch Data from volume Summary Table %v\n", epochErr)};
    }
    // One non-empty epoch field is enough. If the agent asks for an incremental scan and only
    // Active is set, the file table is kept; if both fields are empty, the request turns into a
    // full scan and the table is reset.
    const bool incremental = summary.IsIncr && !(epoch.Active.empty() && epoch.Inactive.empty());
    if (!incremental) {
        const errs::Error err = resetTable
                                    ? resetTable(summary.VolumeID)
                                    : store.Files().DropAndCreateFileInfoV2ByVolumeId(summary.VolumeID);
        if (err) {
            return {{},
                    DBAccessFailed("Error while trying to drop and create file info by volume id Table %v\n",
                                   err)};
        }
    }
    // The epoch is answered as it was read, also for a full scan, so the `incremental` flag is
    // what tells the two kinds apart.
    return {Checkpoint{{inserted.runID, inserted.lastStatus, epoch}, incremental}, {}};
}

errs::Result<model::VolMetadataJSON> UpdateVolSummaryV1(db::SqlDb& store, const AgentIDLookup& agentID,
                                                        model::VolMetadataJSON summary) {
    auto [resid, agentErr] =
        ResolveAgent(agentID, summary.ServerName, "Error while trying to get agent resid %v\n");
    if (agentErr) return {summary, agentErr};
    // Overrides what the agent sent, since this route answers no checkpoint that an incremental
    // scan could start from.
    summary.IsIncr = false;
    // Must come before the summary is written, because the scan id is stored with it. The run id
    // goes the other way: the write returns it, and it is filled in afterwards.
    auto [scanID, scanErr] = store.Scans().GetCurrentScanID(resid, summary.LastScannedTime);
    if (scanErr) return {summary, DBAccessFailed("Error while trying to get scannerrunid %v\n", scanErr)};
    summary.ScannerRunId = scanID;
    auto [runID, insertErr] = store.Scans().UpdateVolSummaryV1(summary, resid);
    if (insertErr) return {summary, DBAccessFailed(kSummaryInsertFailed, insertErr)};
    summary.RunID = runID;
    return {summary, {}};
}

errs::Error SkipVolumeForScan(db::SqlDb& store, model::SkipVolume request) {
    const logging::LogFields log{"COLLECTOR", "EXECUTE", {}};
    log.Debugf("The volume to be skipped is %+v", request);
    // Both steps that can fail share this wrapper, so the caller gets the same message with a
    // different cause.
    auto fail = [](const errs::Error& cause) {
        return DBAccessFailed("Error while trying to skip volume in Summary Table %v\n", cause);
    };
    auto [resid, agentErr] = store.Agents().GetAgentIdByName(request.VolumeMetaData.ServerName);
    if (agentErr) return fail(agentErr);
    log.Debugf("The resource to be skipped is %+v", resid);
    // Summary and status go to the store in one call, which also gives the run id; here that id is
    // only logged and not returned.
    auto [runID, err] = store.Scans().AddSkippedVolume(request.VolumeMetaData, request.VolScanStatus, resid);
    if (err) return fail(err);
    log.Debugf("The run id to be skipped is %+v", runID);
    return {};
}

}  // namespace listener
