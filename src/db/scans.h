#pragma once
// The record of scans: the volume summaries (volumeinfo), the volumes' scan-status rows
// (volumescansummary) and the run history (runhistory and its view run_latest).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/common.h"
#include "errs/errs.h"
#include "json/json.h"
#include "model/records.h"

namespace db {

class AgentStore;

class ScanStore {
  public:
    // `agents` names the agents of the volumes a previous run read.
    ScanStore(Backend& backend, AgentStore& agents) : b_(backend), agents_(agents) {}
    ScanStore(const ScanStore&) = delete;
    ScanStore& operator=(const ScanStore&) = delete;

    const Dialect& SqlDialect() const { return b_.dialect; }

    // Runs one INSERT and returns the id it generated.
    errs::Result<int64_t> InsertWrapperQuery(const std::string& query, std::vector<Value> args);

    // The run ids of the volume's newest volume-summary row (highest `scannerrunid`).
    struct RunIDs {
        uint32_t runID = 0;
        uint32_t scannerRunID = 0;
    };
    errs::Result<RunIDs> GetRunIDsFromVolID(std::string_view volumeID);
    // The newest row of the volume with exactly that scan time; no row is an error.
    errs::Result<RunIDs> GetRunIDsFromLastScanTime(std::string_view volumeID, int64_t lastScannedTime);

    // Volume summaries (volumeinfo). Each insert answers the generated run id.
    errs::Result<uint32_t> AddToVolumeSummary(const model::VolMetadataJSON& summary, uint32_t resid);
    errs::Result<uint32_t> UpdateVolSummaryV1(const model::VolMetadataJSON& summary, uint32_t resid);
    struct SummaryInsert {
        uint32_t runID = 0;
        std::string lastStatus;  // of the volume's previous run; "completed" when there is none
    };
    errs::Result<SummaryInsert> UpdateVolSummaryAndGetLastScanStatus(const model::VolMetadataJSON& summary,
                                                                     uint32_t resid);
    // The run of an agent's volumes reported with that scan time; a new "scheduler" run when there
    // is none yet.
    errs::Result<uint32_t> GetCurrentScanID(uint32_t resid, int64_t lastScannedTime);
    // A skipped volume's summary and status rows, in one transaction: both or neither. The status
    // row takes the summary's new run id, which is returned.
    errs::Result<uint32_t> AddSkippedVolume(const model::VolMetadataJSON& summary,
                                            model::VolumeScanStatus status, uint32_t resid);
    // The volumes of the summaries.
    errs::Result<std::vector<std::string>> GetAllVolumes();
    // Reads of the previous release's tables, for the upgrade.
    errs::Result<std::vector<model::VolMetadataJSON>> GetVolSummaryV1();
    errs::Result<std::vector<model::VolumeScanStatus>> GetVolScanSummaryV1();

    // Run history.
    errs::Result<uint32_t> AddToRunHistory(uint32_t resid, std::string_view runSource);
    errs::Error UpdateScannerRunHistory(const model::ScannerRun& run);
    // The service's own update of a run: only the flagged columns; no flag, no statement. With
    // `onlyInStatus`, only a run still in that status changes. Answers the rows changed. A
    // description is cut to its column.
    errs::Result<int64_t> UpdateScannerRunHistoryWithParams(const model::ScannerRunUpdate& update,
                                                            std::string_view onlyInStatus = {});
    Statement RunHistoryUpdate(const model::ScannerRunUpdate& update, std::string_view onlyInStatus) const;
    errs::Error UpdateScannerRunHistoryWithRunType(uint32_t scannerRunID, bool incremental);
    // The agent's newest run (run_latest) when it is in `status`; 0 when it is not.
    errs::Result<uint32_t> GetScanStatusOnAgent(uint32_t resid, std::string_view status);
    // The scanner run of the agent's newest status row; 0 and ErrNoRows() when there is none.
    errs::Result<uint32_t> GetLastScannerRunIdByResId(uint32_t resid);
    // The volumes of the agent's previous run, by volume id, without the "deleted" ones; no previous
    // run gives a nil map.
    errs::Result<json::Map<model::VolumeScanInfoRequestT>> GetLastScannedVolumes(uint32_t resid);
    // The runs in `status` with their agents, in no particular order; a row that cannot be read is
    // logged and left out.
    errs::Result<std::vector<model::ScannerJobStatusReq>> GetScannerRunDetailsWithStatus(
        std::string_view status);
    // A run's status and heartbeat (`lastupdatedtime`); no such run gives ErrNoRows().
    struct RunHeartbeat {
        std::string status;
        int64_t lastUpdated = 0;
    };
    errs::Result<RunHeartbeat> GetRunHeartbeat(uint32_t scannerRunID);
    // A run with its agent's host in AgentName; no such run gives an empty record and no error.
    errs::Result<model::ScannerRunStatusResp> GetScannerStatusByRunID(uint32_t scannerRunID);
    // Every agent with its newest run (empty values when it has none); no agent gives a nil list.
    errs::Result<json::Slice<model::ScannerRunStatusResp>> GetScanStatusForAllAgents();

    // Scan-status rows, one per volume and run.
    errs::Error AddVolumeScanSummary(const model::VolumeScanStatus& status, uint32_t resid);
    errs::Error UpdateVolumeScanSummary(const model::VolumeScanStatus& status);
    // The bulk update of a run's rows; an update without a flag set changes nothing and runs no
    // statement.
    errs::Error UpdateVolumeScanSummaryWithParams(const model::ScannerRunUpdate& update,
                                                  const std::vector<std::string>& statuses);
    static Statement VolumeScanSummaryUpdate(const model::ScannerRunUpdate& update,
                                             const std::vector<std::string>& statuses);

  private:
    static Statement VolumeScanSummaryInsert(const model::VolumeScanStatus& status, uint32_t resid);
    errs::Result<int64_t> InsertWithID(PooledConnection& conn, const std::string& query,
                                       std::span<const Value> args) const;

    Backend& b_;
    AgentStore& agents_;
};

}  // namespace db
