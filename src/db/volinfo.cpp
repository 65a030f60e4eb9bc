// The volume-summary table (volumeinfo), its neighbours in the run history, and the reads of the
// previous release's tables.

#include <chrono>

#include "db/scans.h"
#include "logging/logging.h"

namespace db {

namespace {

// Shared by the functions below and never changed; a failure is logged through WithStatus, which
// adds the cause for that entry.
const logging::LogFields kCreate{"COLLECTOR", "CREATE", {}};

// The eleven placeholders are filled by VolumeInfoArgs in exactly this column order, so the two
// must be changed together. runid is not named because the database generates it; InsertWithID
// reads it back.
constexpr char kVolumeInfoInsert[] =
    "INSERT INTO volumeinfo(volumename,resid,volumeid,fileid,poolname,files,size,notinusesize,usedsize,"
    "scannerrunid,lastscannedtime)  VALUES (?,?,?,?,?,?,?,?,?,?,?)";

// The counts and sizes travel unsigned, so that a value the signed column cannot hold is refused by
// the server rather than stored negative.
std::vector<Value> VolumeInfoArgs(const model::VolMetadataJSON& s, uint32_t resid) {
    return {s.VolumeName,     int64_t{resid}, s.VolumeID,     s.FileID,   s.PoolName,
            s.FilesCount,     s.Size,         s.NotInUseSize, s.UsedSize, int64_t{s.ScannerRunId},
            s.LastScannedTime};
}

// Covers each way of failing to store a summary, including a transaction that cannot begin or
// commit, so callers see the same message for all of them.
errs::Error InsertFailed(const errs::Error& cause) {
    kCreate.WithStatus(cause).Errorf("%s: %v", "Insert into volume summary table failed", cause);
    return errs::New(errs::ErrDBAccessFailed, "Insert into volume summary table failed", cause);
}

}  // namespace

namespace {

// The run ids of a volume's newest matching summary; no row is a failure, logged with `message`.
errs::Result<ScanStore::RunIDs> ReadRunIDs(Pool& pool, const std::string& sql, std::span<const Value> args,
                                           const std::string& message) {
    auto fail = [&](const errs::Error& cause) {
        kCreate.WithStatus(cause).Errorf("%s: %v", message, cause);
        return errs::Result<ScanStore::RunIDs>{{}, errs::New(errs::ErrDBAccessFailed, message, cause)};
    };
    auto [rows, err] = pool.Query(sql, args);
    if (err) return fail(err);
    // The query may end without a row because none matched or because fetching failed; the
    // server's own error is preferred when there is one.
    if (!rows->Next()) return fail(rows->Err() ? rows->Err() : ErrNoRows());
    ScanStore::RunIDs ids;
    // The columns are read by position, so a query passed in must select runid first and
    // scannerrunid second.
    auto [run, runErr] = rows->Text(0);
    auto [scan, scanErr] = rows->Text(1);
    if (runErr || scanErr || !ColumnNumber(run, ids.runID) || !ColumnNumber(scan, ids.scannerRunID)) {
        // When both columns were read but one is not a number that fits, there is no read error to
        // pass on, so a text is made for it.
        return fail(runErr ? runErr : scanErr ? scanErr : errs::NewText("sql: Scan error on volumeinfo row"));
    }
    return {ids, {}};
}

}  // namespace

// Picks the row with the highest scanner run first and uses runid only to break a tie. Of the rows
// (scannerrunid 7, runid 20), (7, 21) and (6, 25) it returns run 21 of scanner run 7, although 25
// is the highest runid.
errs::Result<ScanStore::RunIDs> ScanStore::GetRunIDsFromVolID(std::string_view volumeID) {
    // Two summaries of one scanner run: the newer one is current.
    const std::string sql = b_.dialect.FirstRow(
        "runid, scannerrunid", " FROM volumeinfo WHERE volumeid=? ORDER BY scannerrunid DESC, runid DESC");
    const Value args[] = {std::string(volumeID)};
    return ReadRunIDs(*b_.pool, sql, args,
                      gofmt::Sprintf("Getting current running scans for volid %s failed", volumeID));
}

// Narrows the search to one scan time, so an older scan's ids can be found too. Should several
// summaries share volume and time, the one inserted last, with the highest runid, is returned.
errs::Result<ScanStore::RunIDs> ScanStore::GetRunIDsFromLastScanTime(std::string_view volumeID,
                                                                     int64_t lastScannedTime) {
    const std::string sql = b_.dialect.FirstRow(
        "runid, scannerrunid", " FROM volumeinfo WHERE volumeid=? AND lastscannedtime=? ORDER BY runid DESC");
    const Value args[] = {std::string(volumeID), lastScannedTime};
    return ReadRunIDs(*b_.pool, sql, args,
                      gofmt::Sprintf("Getting current scan runs for volid %s and lastscannedtime %d failed",
                                     volumeID, lastScannedTime));
}

// Holds one connection for both the insert and the reading of its id. Two separate calls on the
// pool could get different connections, and the id would then be missing or belong to another
// insert.
errs::Result<int64_t> ScanStore::InsertWrapperQuery(const std::string& query, std::vector<Value> args) {
    auto [conn, connErr] = b_.pool->Get();
    if (connErr) {
        logging::LogFields{"POLICY", "INIT", connErr}.Errorf("Error while inserting data");
        return {0, connErr};
    }
    return InsertWithID(conn, query, args);
}

// Runs the insert on the caller's connection, so it can also take part in a transaction open
// there, and returns the generated id in the way the dialect allows. Without an error the id can
// still be 0 on MySQL, so a caller that needs the id has to test for it.
errs::Result<int64_t> ScanStore::InsertWithID(PooledConnection& conn, const std::string& query,
                                              std::span<const Value> args) const {
    // SCOPE_IDENTITY sees only inserts of its own batch, so the SELECT has to travel in the same
    // text as the INSERT; sent separately it would give NULL.
    if (b_.dialect.IdsFromInsert()) {
        // The INSERT's row count comes first, then the identity.
        auto [id, err] = Pool::QueryValue(conn, query + "; select SCOPE_IDENTITY()", args);
        // NULL means that no identity was generated, which is treated as a failed insert.
        if (err || !id) {
            if (!err) err = errs::NewText("sql: Scan error: converting NULL to int64 is unsupported");
            logging::LogFields{"POLICY", "INIT", err}.Errorf(
                "Error while inserting data in mssql and getting the last insert id");
            return {0, err};
        }
        return {std::stoll(*id), {}};
    }
    if (auto [r, err] = conn->Exec(query, args); err) {
        logging::LogFields{"POLICY", "INIT", err}.Errorf("Error while inserting data");
        return {0, err};
    }
    // The id of the insert just made on this same connection; a failed read leaves 0.
    auto [text, err] = Pool::QueryValue(conn, "SELECT LAST_INSERT_ID()");
    // The row is already inserted at this point, so an unreadable id is not reported as a failed
    // insert, which could lead a caller to insert it twice.
    if (err || !text) return {0, {}};
    return {std::stoll(*text), {}};
}

// Inserts a new row on each call, even for a volume that already has one, and so keeps earlier
// summaries. The database's ids fit the 32 bits of the result, as runid is an INT column in both
// dialects.
errs::Result<uint32_t> ScanStore::AddToVolumeSummary(const model::VolMetadataJSON& summary, uint32_t resid) {
    auto [id, err] = InsertWrapperQuery(kVolumeInfoInsert, VolumeInfoArgs(summary, resid));
    if (err) return {0, InsertFailed(err)};
    return {static_cast<uint32_t>(id), {}};
}

errs::Result<uint32_t> ScanStore::UpdateVolSummaryV1(const model::VolMetadataJSON& summary, uint32_t resid) {
    auto [id, err] = AddToVolumeSummary(summary, resid);
    if (!err) kCreate.Infof("Volume summary insert was successful.");
    return {id, err};
}

// Returns the new run's id together with the status of the run before it. The order matters: the
// previous run is looked up before the insert, because afterwards the highest runid of the volume
// would be the new row itself. The three statements do not share a transaction.
errs::Result<ScanStore::SummaryInsert> ScanStore::UpdateVolSummaryAndGetLastScanStatus(
    const model::VolMetadataJSON& summary, uint32_t resid) {
    // "completed" is the answer for a volume without an earlier summary and for one whose last run
    // has no status row.
    SummaryInsert out{0, "completed"};
    struct LogOnExit {
        ~LogOnExit() { kCreate.Infof("Getting status was successful %s.", "completed"); }
    } logOnExit;
    const std::string latest =
        b_.dialect.FirstRow("runid", " FROM volumeinfo WHERE volumeid=? ORDER BY runid DESC");
    const Value volume[] = {summary.VolumeID};
    // Stays 0 when the volume has no summary yet. Generated ids start at 1, so the status query
    // below then finds no row and the default status remains.
    uint32_t previous = 0;
    {
        auto [rows, err] = b_.pool->Query(latest, volume);
        errs::Error failure = err;
        if (!failure && rows->Next()) {
            auto [text, textErr] = rows->Text(0);
            failure = textErr;
            // Reached only with a row in hand; having no row at all is not a failure here, unlike
            // in ReadRunIDs.
            if (!failure && !ColumnNumber(text, previous))
                failure = errs::NewText("sql: Scan error on runid");
        } else if (!failure) {
            failure = rows->Err();
        }
        if (failure) {
            kCreate.WithStatus(failure).Errorf(
                "%s: %v", "Getting latest runid from volume summary table failed", failure);
            return {out, errs::New(errs::ErrDBAccessFailed,
                                   "Getting latest runid from volume summary table failed", failure)};
        }
    }
    {
        const Value args[] = {summary.VolumeID, int64_t{previous}};
        auto [rows, err] =
            b_.pool->Query("SELECT status FROM volumescansummary WHERE volumeid = ? AND runid = ?", args);
        errs::Error failure = err;
        if (!failure && rows->Next()) {
            auto [text, textErr] = rows->Text(0);
            failure = textErr;
            // A NULL status leaves the default in place.
            if (!failure && text) out.lastStatus = *text;
        } else if (!failure) {
            failure = rows->Err();
        }
        if (failure) {
            const std::string message =
                gofmt::Sprintf("Getting volume scan status for last scan failed %v", failure);
            kCreate.WithStatus(failure).Errorf("%s: %v", message, failure);
            return {out, errs::New(errs::ErrDBAccessFailed, message, failure)};
        }
    }
    auto [runID, err] = AddToVolumeSummary(summary, resid);
    if (err) {
        kCreate.Errorf("Volume summary insert was not successful for volume %s with error %v.",
                       summary.VolumeName, err);
        // The previous status is still filled in here, but runID is 0 because no new run was
        // stored.
        return {out, err};
    }
    kCreate.Infof("Volume summary insert was successful.");
    out.runID = runID;
    return {out, {}};
}

// Finds the scanner run to which an agent's scan of that time belongs, and opens a new one when no
// summary carries the time. A call that finds nothing therefore writes to runhistory, and
// repeating it before a summary is stored adds another run.
errs::Result<uint32_t> ScanStore::GetCurrentScanID(uint32_t resid, int64_t lastScannedTime) {
    const std::string sql = b_.dialect.FirstRow(
        "scannerrunid", " FROM volumeinfo WHERE resid=? AND lastscannedtime=? ORDER BY runid DESC");
    const Value args[] = {int64_t{resid}, lastScannedTime};
    auto [rows, err] = b_.pool->Query(sql, args);
    errs::Error failure = err;
    if (!failure) {
        if (rows->Next()) {
            auto [text, textErr] = rows->Text(0);
            uint32_t id = 0;
            if (!textErr && ColumnNumber(text, id)) return {id, {}};
            failure = textErr ? textErr : errs::NewText("sql: Scan error on scannerrunid");
        } else if (!rows->Err()) {
            // The finished result is let go before AddToRunHistory asks the pool for a connection
            // of its own.
            rows.reset();
            return AddToRunHistory(resid, "scheduler");
        } else {
            failure = rows->Err();
        }
    }
    logging::LogFields{"POLICY", "CREATE", failure}.Errorf("Error finding current run for resid %d : %v",
                                                           resid, failure);
    return {0, failure};
}

// Stores the summary and its status row in one transaction, so a skipped volume never has one
// without the other. status is taken by value because the generated run id is written into it
// before the second insert. Both inserts go through the transaction's connection;
// InsertWrapperQuery would take another one from the pool and write outside the transaction.
errs::Result<uint32_t> ScanStore::AddSkippedVolume(const model::VolMetadataJSON& summary,
                                                   model::VolumeScanStatus status, uint32_t resid) {
    auto [tx, err] = Transaction::Begin(*b_.pool);
    if (err) return {0, InsertFailed(err)};
    auto [id, insertErr] = InsertWithID(tx->Conn(), kVolumeInfoInsert, VolumeInfoArgs(summary, resid));
    // An id of 0 passes InsertWithID without an error, but here the status row needs the real one
    // to refer to its summary. Returning now leaves the transaction uncommitted.
    if (!insertErr && id == 0) insertErr = errs::NewText("the generated run id could not be read");
    if (insertErr) return {0, InsertFailed(insertErr)};
    status.RunID = static_cast<uint32_t>(id);
    const Statement insert = VolumeScanSummaryInsert(status, resid);
    if (auto [r, statusErr] = tx->Conn()->Exec(insert.sql, insert.args); statusErr) {
        logging::LogFields{"COLLECTOR", "MODIFY", statusErr}.Errorf(
            "Insert into status summary table failed: %v", statusErr);
        return {0, errs::New(errs::ErrDBAccessFailed, "Insert into status summary table failed", statusErr)};
    }
    // Until the commit succeeds neither row counts as stored, so a failure here returns 0 and not
    // the id already generated.
    if (errs::Error commitErr = tx->Commit()) return {0, InsertFailed(commitErr)};
    logging::LogFields{"COLLECTOR", "CREATE", {}}.Infof("Status summary Insert was successful. %v",
                                                        status.VolumeName);
    return {status.RunID, {}};
}

// Opens a run with status 'running' and returns its id. endtime may not be NULL, so it is filled
// with the current time until UpdateScannerRunHistory sets the real one; the status, not endtime,
// shows whether the run is over.
errs::Result<uint32_t> ScanStore::AddToRunHistory(uint32_t resid, std::string_view runSource) {
    // Whole seconds since the Unix epoch, as the BIGINT time columns of runhistory are filled
    // here.
    auto now = [] {
        return int64_t{std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()};
    };
    const int64_t start = now();
    const int64_t end = now();
    const int64_t updated = now();
    auto [id, err] = InsertWrapperQuery(
        "INSERT INTO runhistory(resid, starttime, endtime, lastupdatedtime, status, runsource, stopsource)  "
        "VALUES (?, ?, ?, ?, 'running', ?, 'none')",
        {int64_t{resid}, start, end, updated, std::string(runSource)});
    if (err) {
        logging::LogFields{"POLICY", "CREATE", err}.Errorf(
            "Error adding Run id in run history, Name: \"%d %v\"", resid, err);
        return {0, err};
    }
    logging::LogFields{"POLICY", "CREATE", {}}.Debugf("Successfully added new run id to , name: \"%d\"",
                                                      resid);
    return {static_cast<uint32_t>(id), {}};
}

// Writes end time, status and description and leaves lastupdatedtime and stopsource as they were.
// An id that matches no run also counts as success, because the number of changed rows is not
// examined.
errs::Error ScanStore::UpdateScannerRunHistory(const model::ScannerRun& run) {
    const Value args[] = {run.EndTime, run.Status, run.Description, int64_t{run.ScannerRunID}};
    if (auto [r, err] = b_.pool->Exec(
            "UPDATE runhistory SET endtime=?,status=?,description=? WHERE scannerrunid=?", args);
        err) {
        logging::LogFields{"COLLECTOR", "MODIFY", err}.Errorf("Insert into run history table failed. %v",
                                                              err);
        return errs::New(errs::ErrDBAccessFailed, "Insert into run history table failed. %v", err);
    }
    kCreate.Infof("Run History Update was successful %v", run);
    return {};
}

// Lists each volume id once, in no set order. The result can be incomplete in two ways: rows that
// cannot be read are logged and skipped without an error, and a fetch that breaks off returns the
// ids read so far together with an error.
errs::Result<std::vector<std::string>> ScanStore::GetAllVolumes() {
    std::vector<std::string> out;
    auto fail = [&](const char* message, const errs::Error& cause) {
        kCreate.WithStatus(cause).Errorf("%s", message);
        return errs::New(errs::ErrDBAccessFailed, message, cause);
    };
    auto [rows, err] = b_.pool->Query("SELECT DISTINCT volumeid FROM volumeinfo");
    if (err) return {{}, fail("Getting distinct volumes from DB failed", err)};
    while (rows->Next()) {
        auto [text, readErr] = rows->Text(0);
        if (readErr || !text) {
            kCreate.WithStatus(readErr ? readErr : errs::NewText("sql: NULL volume id"))
                .Errorf("Error getting volumes from DB");
            continue;
        }
        out.push_back(std::move(*text));
    }
    if (rows->Err()) return {std::move(out), fail("Error fetching all volumes from DB", rows->Err())};
    return {std::move(out), {}};
}

namespace {

// Reads every row of a previous release's table; a row that cannot be read is logged and left out.
template <typename Record, typename Fill>
errs::Result<std::vector<Record>> ReadPreviousRelease(Pool& pool, const char* sql, const char* queryFailed,
                                                      const char* rowFailed, const char* consumeFailed,
                                                      int columns, Fill fill) {
    // Logs the wrapped error and returns it. For a single bad row the returned value is ignored
    // and only the log entry remains.
    auto logged = [](const char* message, const errs::Error& cause) {
        errs::Error err = errs::New(errs::ErrDBAccessFailed, message, cause);
        kCreate.WithStatus(err).Errorf("%v", err);
        return err;
    };
    auto [rows, err] = pool.Query(sql);
    if (err) return {{}, logged(queryFailed, err)};
    std::vector<Record> out;
    while (rows->Next()) {
        // Made anew for each row, so no value of the previous row can remain. columns must equal
        // the number of columns selected, since fill reads these entries by index without checking
        // the size.
        std::vector<std::optional<std::string>> values(static_cast<size_t>(columns));
        errs::Error rowErr;
        // Stops at the first column that cannot be read, and fill is then not called on the
        // half-filled values.
        for (int i = 0; i < columns && !rowErr; ++i) {
            auto [text, textErr] = rows->Text(i);
            rowErr = textErr;
            values[static_cast<size_t>(i)] = std::move(text);
        }
        Record r;
        if (!rowErr && !fill(values, r)) rowErr = errs::NewText("sql: Scan error: a column does not convert");
        if (rowErr) {
            logged(rowFailed, rowErr);
            continue;
        }
        out.push_back(std::move(r));
    }
    // The records read before the break are returned along with the error, so a caller has to
    // check the error before it takes the list as complete.
    if (rows->Err()) return {std::move(out), logged(consumeFailed, rows->Err())};
    return {std::move(out), {}};
}

using Columns = std::vector<std::optional<std::string>>;

}  // namespace

// The indexes in the callback follow the order of the SELECT list, and the 9 is its length. Rows
// come oldest first: a caller that inserts them in this order gives a volume's newest summary the
// highest runid, which the lookups above take as the latest.
errs::Result<std::vector<model::VolMetadataJSON>> ScanStore::GetVolSummaryV1() {
    return ReadPreviousRelease<model::VolMetadataJSON>(
        *b_.pool,
        "SELECT volumename,servername,volumeid,poolname,files,size,notinusesize,usedsize,lastscannedtime "
        "FROM "
        "volumesummary ORDER BY lastscannedtime ASC",
        "Getting existing volume run summary from sp1 DB failed",
        "Error scanning volumesummary rows in sp1 DB", "Error consuming volumesummary from sp1 DB", 9,
        [](const Columns& c, model::VolMetadataJSON& v) {
            // A NULL text becomes an empty string and keeps the row, whereas a number that does
            // not convert makes the callback return false and the row is left out.
            v.VolumeName = c[0].value_or("");
            v.ServerName = c[1].value_or("");
            v.VolumeID = c[2].value_or("");
            v.PoolName = c[3].value_or("");
            return ColumnNumber(c[4], v.FilesCount) && ColumnNumber(c[5], v.Size) &&
                   ColumnNumber(c[6], v.NotInUseSize) && ColumnNumber(c[7], v.UsedSize) &&
                   ColumnNumber(c[8], v.LastScannedTime);
        });
}

// Reads eight columns, of which 3 to 5 are the times and must convert for the row to be kept.
// There is no ORDER BY, so callers cannot count on any order of the rows.
errs::Result<std::vector<model::VolumeScanStatus>> ScanStore::GetVolScanSummaryV1() {
    return ReadPreviousRelease<model::VolumeScanStatus>(
        *b_.pool,
        "SELECT agentname,volumeid,volumename,lastscannedtime,starttime,endtime,status,description FROM "
        "statussummary",
        "Getting existing status summary from sp1 DB failed", "Error scanning statussummary rows in sp1 DB",
        "Error consuming statussummary from sp1 DB", 8, [](const Columns& c, model::VolumeScanStatus& v) {
            v.AgentName = c[0].value_or("");
            v.VolumeID = c[1].value_or("");
            v.VolumeName = c[2].value_or("");
            v.Status = c[6].value_or("");
            v.Description = c[7].value_or("");
            return ColumnNumber(c[3], v.LastScannedTime) && ColumnNumber(c[4], v.StartTime) &&
                   ColumnNumber(c[5], v.EndTime);
        });
}

}  // namespace db
