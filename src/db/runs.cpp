// The run history as scan runs start and end: the run's own updates, the agent's running run, and
// the volumes of its previous run.

#include <chrono>

#include "db/agents.h"
#include "db/scans.h"
#include "logging/logging.h"

namespace db {

namespace {

// Must not exceed what the description column holds, or the cut in RunHistoryUpdate no longer
// keeps a long text from failing the whole update.
constexpr size_t kDescriptionChars = 255;

}  // namespace

// Only builds the statement; UpdateScannerRunHistoryWithParams runs it. With the status and end
// time flagged and `onlyInStatus` given, the SET list is "status=?, endtime=?", the condition is
// "scannerrunid = ? AND status = ?", and the arguments are status, end time, run id,
// `onlyInStatus`.
Statement ScanStore::RunHistoryUpdate(const model::ScannerRunUpdate& update,
                                      std::string_view onlyInStatus) const {
    Statement st;
    std::string assignments;
    // Text and value are added together because markers are matched to arguments by position
    // alone. The first assignment gets a leading space, later ones a comma.
    auto add = [&](const char* assignment, Value value) {
        assignments += assignments.empty() ? " " : ", ";
        assignments += assignment;
        st.args.push_back(std::move(value));
    };
    if (update.StatusRequiresModification) add("status=?", update.Status);
    if (update.LastUpdateTimeRequiresModification) add("lastupdatedtime=?", update.LastUpdatedTime);
    // The service's own texts (an error, say) may be longer than the column; cut rather than have
    // the update itself fail.
    if (update.DescriptionRequiresModification) {
        add("description=?", b_.dialect.CutToColumn(update.Description, kDescriptionChars));
    }
    if (update.EndTimeRequiresModification) add("endtime=?", update.EndTime);
    // Without a flag the SET list would be empty, which is not valid SQL. The empty `sql` tells
    // the caller that there is nothing to run.
    if (assignments.empty()) {
        st.args.clear();
        return st;
    }
    st.sql = "UPDATE runhistory SET " + assignments + " WHERE scannerrunid = ? ";
    // Pushed after all the assignments, as its marker comes after theirs. Value has no 32-bit
    // alternative, hence the widening.
    st.args.emplace_back(int64_t{update.ScannerRunID});
    // A run that has already left that status matches no row, so its newer state is not
    // overwritten and the caller sees a count of 0 instead of an error.
    if (!onlyInStatus.empty()) {
        st.sql += "AND status = ? ";
        // Copied, since the returned statement may outlive the text the view points at.
        st.args.emplace_back(std::string(onlyInStatus));
    }
    return st;
}

errs::Result<int64_t> ScanStore::UpdateScannerRunHistoryWithParams(const model::ScannerRunUpdate& update,
                                                                   std::string_view onlyInStatus) {
    const Statement st = RunHistoryUpdate(update, onlyInStatus);
    // A count of 0 without an error therefore means either that no flag was set or that no row was
    // affected.
    if (st.sql.empty()) return {0, {}};
    auto [result, err] = b_.pool->Exec(st.sql, st.args);
    if (err) {
        logging::LogFields{"COLLECTOR", "CREATE", err}.Errorf(
            "Run History Update for id %d failed with error %v", update.ScannerRunID, err);
        // Passed on unwrapped, so Transient can still find the driver's report among its causes.
        return {0, err};
    }
    logging::LogFields{"COLLECTOR", "CREATE", {}}.Infof("Run History Update for id %d was successful",
                                                        update.ScannerRunID);
    return {result.rowsAffected, {}};
}

// The row count is not looked at: an id without a run history row also ends without an error.
errs::Error ScanStore::UpdateScannerRunHistoryWithRunType(uint32_t scannerRunID, bool incremental) {
    const Value args[] = {int64_t{incremental ? 1 : 0}, int64_t{scannerRunID}};
    if (auto [r, err] = b_.pool->Exec("UPDATE runhistory SET incrementalscan=? WHERE scannerrunid=?", args);
        err) {
        logging::LogFields{"COLLECTOR", "MODIFY", err}.Errorf("Insert into run history table failed. %v",
                                                              err);
        return errs::New(errs::ErrDBAccessFailed, "Insert into run history table failed. %v", err);
    }
    return {};
}

errs::Result<uint32_t> ScanStore::GetScanStatusOnAgent(uint32_t resid, std::string_view status) {
    const Value args[] = {int64_t{resid}, std::string(status)};
    // The condition on run_latest.status drops agents without a run, whose joined columns are
    // NULL, so despite the outer join they give no row and end as id 0.
    auto [rows, err] = b_.pool->Query(
        "SELECT run_latest.scannerrunid FROM scanner_agents LEFT OUTER JOIN run_latest ON "
        "scanner_agents.resid = "
        "run_latest.resid WHERE scanner_agents.resid=? AND run_latest.status=?",
        args);
    // Collects a failure of the query, of the column read or of the number conversion, so that all
    // three reach the one log line and return at the end. Both a found run and an empty result
    // return before that.
    errs::Error failure = err;
    uint32_t id = 0;
    if (!failure) {
        if (rows->Next()) {
            auto [text, textErr] = rows->Text(0);
            failure = textErr;
            if (!failure && !ColumnNumber(text, id))
                failure = errs::NewText("sql: Scan error on scannerrunid");
            if (!failure) return {id, {}};
        } else if (!(failure = rows->Err())) {
            logging::LogFields{"COLLECTOR", "JOBRUN", {}}.Debugf("No running jobs found for agent ID: %d",
                                                                 resid);
            return {0, {}};
        }
    }
    logging::LogFields{"COLLECTOR", "JOBRUN", failure}.Debugf(
        "Error occurred querying DB for run information for agent ID: %d %v", resid, failure);
    // The caller gets a fixed text; the cause goes only to the debug log above.
    return {0, errs::New(errs::ErrDBAccessFailed, "Error occurred during query DB")};
}

errs::Result<uint32_t> ScanStore::GetLastScannerRunIdByResId(uint32_t resid) {
    // The newest row is chosen by runid, but its scannerrunid is returned: of the rows (runid 7,
    // scannerrunid 3) and (runid 9, scannerrunid 2) the answer is 2.
    const std::string sql =
        b_.dialect.FirstRow("scannerrunid", " FROM volumescansummary WHERE resid=? ORDER BY runid DESC");
    const Value args[] = {int64_t{resid}};
    auto [rows, err] = b_.pool->Query(sql, args);
    if (err) return {0, err};
    // A read error takes precedence over ErrNoRows(), which GetLastScannedVolumes treats as an
    // ordinary first scan.
    if (!rows->Next()) return {0, rows->Err() ? rows->Err() : ErrNoRows()};
    auto [text, textErr] = rows->Text(0);
    uint32_t id = 0;
    if (textErr) return {0, textErr};
    if (!ColumnNumber(text, id)) return {0, errs::NewText("sql: Scan error on scannerrunid")};
    logging::LogFields{"COLLECTOR", "GET", {}}.Debugf("Returned scanner run id %d for res %d.", id, resid);
    return {id, {}};
}

errs::Result<json::Map<model::VolumeScanInfoRequestT>> ScanStore::GetLastScannedVolumes(uint32_t resid) {
    const logging::LogFields log{"COLLECTOR", "GET", {}};
    auto [run, runErr] = GetLastScannerRunIdByResId(resid);
    // Every failure of the lookup comes with id 0, so this covers both cases. A real error is
    // logged, and the caller gets the same empty answer as for an agent without a previous run.
    if (run == 0) {
        if (runErr && runErr != ErrNoRows()) {
            log.WithStatus(runErr).Errorf(
                "failed to get scanner run id from scanner run history with error %v for resid %d", runErr,
                resid);
        }
        return {{}, {}};
    }
    struct Row {
        std::string volumeID, volumeName, status;
        uint32_t resid = 0;
    };
    std::vector<Row> read;
    {
        const Value args[] = {int64_t{run}};
        // `rows` lives only in this block; leaving it gives the connection back before the agents
        // are looked up.
        auto [rows, err] = b_.pool->Query(
            "SELECT volumeid, volumename, resid, status  FROM volumescansummary WHERE scannerrunid = ?",
            args);
        errs::Error failure = err;
        // Stops at the first bad row. That row is still pushed, but the list is dropped when the
        // failure is returned below.
        while (!failure && rows->Next()) {
            Row r;
            auto [id, idErr] = rows->Text(0);
            auto [name, nameErr] = rows->Text(1);
            auto [owner, ownerErr] = rows->Text(2);
            auto [status, statusErr] = rows->Text(3);
            failure = idErr ? idErr : nameErr ? nameErr : ownerErr ? ownerErr : statusErr;
            if (!failure && !ColumnNumber(owner, r.resid))
                failure = errs::NewText("sql: Scan error on resid");
            r.volumeID = id.value_or("");
            r.volumeName = name.value_or("");
            r.status = status.value_or("");
            read.push_back(std::move(r));
        }
        // Next() is also false on an error, so without this check a list cut short would pass for
        // the complete one.
        if (!failure && rows) failure = rows->Err();
        if (failure) {
            log.WithStatus(failure).Errorf("%s: %v", "Getting volume scan summary for resource failed",
                                           failure);
            return {{},
                    errs::New(errs::ErrDBAccessFailed, "Getting volume scan summary for resource failed",
                              failure)};
        }
    }
    // The agents are looked up once the result set is closed: a pooled connection holds one open
    // set, and a lookup inside it would take a second connection per row.
    json::Map<model::VolumeScanInfoRequestT> volumes;
    // Keeps a previous run whose volumes are all "deleted" (an empty map) distinct from no
    // previous run (a nil map).
    volumes.MarkMade();
    for (const Row& r : read) {
        // A failed lookup does not end the call: the volume is kept with an empty agent name.
        auto [agent, agentErr] = agents_.GetAgentByResId(r.resid);
        if (agentErr) {
            log.WithStatus(agentErr).Errorf("Could not get agent name for volume %s with error %v",
                                            r.volumeName, agentErr);
        }
        if (r.status == "deleted") continue;
        // Keyed by volume id, so a repeated id keeps the row read last; the query sets no order.
        volumes[r.volumeID] = {r.volumeID, agentErr ? "" : agent.Name, r.status, r.volumeName};
    }
    log.Infof("Getting last scan details for res id %d was successful.%v", resid, volumes);
    return {std::move(volumes), {}};
}

}  // namespace db
