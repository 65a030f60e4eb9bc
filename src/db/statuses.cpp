// The scan-status rows of the volumes (volumescansummary).

#include "db/scans.h"
#include "logging/logging.h"

namespace db {

namespace {

// Logs the cause and returns it wrapped, so callers need not log it again. logFormat is a format
// whose single %v takes the cause, whereas message goes into the returned error without
// formatting.
errs::Error Failed(const std::string& message, const errs::Error& cause, const std::string& logFormat) {
    logging::LogFields{"COLLECTOR", "MODIFY", cause}.Errorf(logFormat, cause);
    return errs::New(errs::ErrDBAccessFailed, message, cause);
}

}  // namespace

// Only builds the statement, so that AddVolumeScanSummary can run it on the pool and
// AddSkippedVolume inside its transaction. The values are bound by position: a change to the
// column list needs the same change here, and runid stands before scannerrunid.
Statement ScanStore::VolumeScanSummaryInsert(const model::VolumeScanStatus& status, uint32_t resid) {
    return {
        "INSERT INTO volumescansummary(resid,volumeid,volumename,runid,scannerrunid,starttime,endtime,"
        "status,description)  VALUES (?,?,?,?,?,?,?,?,?)",
        {int64_t{resid}, status.VolumeID, status.VolumeName, int64_t{status.RunID},
         int64_t{status.ScannerRunID}, status.StartTime, status.EndTime, status.Status, status.Description}};
}

errs::Error ScanStore::AddVolumeScanSummary(const model::VolumeScanStatus& status, uint32_t resid) {
    const Statement insert = VolumeScanSummaryInsert(status, resid);
    if (auto err = b_.pool->Exec(insert.sql, insert.args).err) {
        return Failed("Insert into status summary table failed", err,
                      "Insert into status summary table failed: %v");
    }
    logging::LogFields{"COLLECTOR", "CREATE", {}}.Infof("Status summary Insert was successful. %v",
                                                        status.VolumeName);
    return nullptr;
}

// Finds the row by volume and run together, since a volume has a row for each of its runs. The
// number of rows changed is not looked at, so an update that matches none also succeeds.
errs::Error ScanStore::UpdateVolumeScanSummary(const model::VolumeScanStatus& status) {
    const Value args[] = {status.Status, status.Description, status.EndTime, status.VolumeID,
                          int64_t{status.RunID}};
    if (auto err =
            b_.pool
                ->Exec(
                    "UPDATE volumescansummary SET status=? , description=? , endtime=? WHERE volumeid=? AND "
                    "runid=?",
                    args)
                .err) {
        return Failed("Insert into status summary table failed. %v", err,
                      "Insert into status summary table failed. %v");
    }
    logging::LogFields{"COLLECTOR", "CREATE", {}}.Infof("Status summary Update was successful. %v",
                                                        status.VolumeName);
    return nullptr;
}

// Collects assignments and arguments side by side, because the placeholders are bound in order:
// new values, then the run id, then the statuses to match. A new status "stopped" for run 7
// limited to "running" and "paused" gives SET status=? WHERE scannerrunid=? AND status IN (?,?)
// with stopped, 7, running, paused.
Statement ScanStore::VolumeScanSummaryUpdate(const model::ScannerRunUpdate& update,
                                             const std::vector<std::string>& statuses) {
    Statement st;
    std::vector<const char*> assignments;
    if (update.StatusRequiresModification) {
        assignments.push_back("status=?");
        st.args.emplace_back(update.Status);
    }
    if (update.DescriptionRequiresModification) {
        assignments.push_back("description=?");
        st.args.emplace_back(update.Description);
    }
    if (update.EndTimeRequiresModification) {
        assignments.push_back("endtime=?");
        st.args.emplace_back(update.EndTime);
    }
    // The empty sql tells the caller that no field was marked for change; no arguments have been
    // added by then either.
    if (assignments.empty()) return st;
    st.sql = "UPDATE volumescansummary SET ";
    for (size_t i = 0; i < assignments.size(); ++i) {
        if (i > 0) st.sql += ", ";
        st.sql += assignments[i];
    }
    st.sql += " WHERE scannerrunid=?";
    st.args.emplace_back(int64_t{update.ScannerRunID});
    // With no statuses there is no further condition, and all volumes of the run are updated.
    if (statuses.size() == 1) {
        st.sql += " AND status=?";
    } else if (statuses.size() > 1) {
        st.sql += " AND status IN (";
        // The last placeholder closes the bracket: for two statuses the loop adds "?," and then
        // "?)".
        for (size_t i = 0; i < statuses.size(); ++i) st.sql += i + 1 < statuses.size() ? "?," : "?)";
    }
    for (const auto& s : statuses) st.args.emplace_back(s);
    return st;
}

errs::Error ScanStore::UpdateVolumeScanSummaryWithParams(const model::ScannerRunUpdate& update,
                                                         const std::vector<std::string>& statuses) {
    const Statement st = VolumeScanSummaryUpdate(update, statuses);
    // Without an assignment the statement would read "SET  WHERE": nothing to change is success.
    if (st.sql.empty()) return nullptr;
    if (auto err = b_.pool->Exec(st.sql, st.args).err) {
        return Failed("Update into status summary table failed. %v", err,
                      "Update into status summary table failed. %v");
    }
    logging::LogFields{"COLLECTOR", "CREATE", {}}.Infof("Status summary Update was successful. %v",
                                                        update.ScannerRunID);
    return nullptr;
}

}  // namespace db
