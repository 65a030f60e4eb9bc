// The reads of scan runs that the job manager and the run-status routes make.

#include <optional>
#include <string>

#include "db/scans.h"
#include "gofmt/gofmt.h"
#include "logging/logging.h"

namespace db {

namespace {

const logging::LogFields kCreate{"COLLECTOR", "CREATE", {}};

// Fills `out` from the current row, one column after the other; false at the first column that
// cannot be read or converted (the error, if any, in `err`).
class RowReader {
  public:
    // The reader counts columns from 0 and never goes back, so each row needs a reader of its own,
    // made after Next() has moved to that row.
    explicit RowReader(Rows& rows) : rows_(rows) {}
    // Every call takes the next column, so calls must follow the order of the SELECT list. `out`
    // keeps its old value when the column is null or unreadable.
    bool Text(std::string& out) {
        auto v = Next();
        if (!v) return false;
        out = std::move(*v);
        return true;
    }
    // The column is fetched as text and converted by ColumnNumber for the integer type of `out`.
    template <class I>
    bool Int(I& out) {
        auto v = Next();
        if (!v) return false;
        if (ColumnNumber(v, out)) return true;
        // Next() has already moved column_ on, hence the minus one: when the third column fails,
        // column_ is 3 and the message says index 2.
        err = errs::Errorf("sql: Scan error on column index %d: converting %s", column_ - 1, *v);
        return false;
    }
    errs::Error err;

  private:
    std::optional<std::string> Next() {
        auto [text, textErr] = rows_.Text(column_++);
        if (textErr) err = textErr;
        // A null counts as a failure, so a column that may be null has to be read straight from
        // Rows, or the caller must accept a chain that stops there. A read error is not
        // overwritten by this message.
        if (!text && !err) err = errs::Errorf("sql: Scan error on column index %d: NULL", column_ - 1);
        return text;
    }
    Rows& rows_;
    int column_ = 0;
};

}  // namespace

errs::Result<std::vector<model::ScannerJobStatusReq>> ScanStore::GetScannerRunDetailsWithStatus(
    std::string_view status) {
    const std::string failedText = gofmt::Sprintf("Getting run deatils for  status = %s failed ", status);
    // The port comes last: the job manager polls an agent where it was registered.
    const Value args[] = {std::string(status)};
    auto [rows, err] = b_.pool->Query(
        "SELECT scanner_agents.name, scanner_agents.host, runhistory.scannerrunid, runhistory.resid "
        ",runhistory.starttime, runhistory.status, runhistory.lastupdatedtime, scanner_agents.port FROM "
        "runhistory INNER JOIN scanner_agents ON scanner_agents.resid = runhistory.resid WHERE status= ?",
        args);
    if (err) {
        kCreate.WithStatus(err).Errorf("%s", failedText);
        return {{}, errs::New(errs::ErrDBAccessFailed, failedText, err)};
    }
    std::vector<model::ScannerJobStatusReq> runs;
    while (rows->Next()) {
        model::ScannerJobStatusReq run;
        RowReader row(*rows);
        if (row.Text(run.AgentName) && row.Text(run.AgentHost) && row.Int(run.RunID) && row.Int(run.ResID) &&
            row.Int(run.StartTime) && row.Text(run.Status) && row.Int(run.LastUpdatedTime) &&
            row.Text(run.AgentPort)) {
            runs.push_back(std::move(run));
            continue;
        }
        kCreate.WithStatus(row.err).Errorf(
            "%s", gofmt::Sprintf("Scanning run deatils for  status = %s failed ", status));
    }
    if (errs::Error cursorErr = rows->Err()) kCreate.WithStatus(cursorErr).Errorf("%s", failedText);
    return {std::move(runs), {}};
}

errs::Result<ScanStore::RunHeartbeat> ScanStore::GetRunHeartbeat(uint32_t scannerRunID) {
    const Value args[] = {int64_t{scannerRunID}};
    auto [rows, err] =
        b_.pool->Query("SELECT status, lastupdatedtime FROM runhistory WHERE scannerrunid=?", args);
    if (err) return {{}, err};
    if (!rows->Next()) return {{}, rows->Err() ? rows->Err() : ErrNoRows()};
    auto [status, statusErr] = rows->Text(0);
    auto [last, lastErr] = rows->Text(1);
    RunHeartbeat out;
    if (statusErr || lastErr || !ColumnNumber(last, out.lastUpdated)) {
        return {{},
                statusErr ? statusErr
                : lastErr ? lastErr
                          : errs::NewText("sql: Scan error on lastupdatedtime")};
    }
    out.status = status.value_or("");
    return {std::move(out), {}};
}

errs::Result<model::ScannerRunStatusResp> ScanStore::GetScannerStatusByRunID(uint32_t scannerRunID) {
    const auto failed = [](const errs::Error& cause) -> errs::Result<model::ScannerRunStatusResp> {
        errs::Error err =
            errs::New(errs::ErrDBAccessFailed, "failed to get status from scanner run history", cause);
        kCreate.WithStatus(err).Errorf("%v", err);
        return {{}, err};
    };
    const Value args[] = {int64_t{scannerRunID}};
    auto [rows, err] = b_.pool->Query(
        "SELECT scanner_agents.host, runhistory.starttime, runhistory.endtime, runhistory.status, "
        "runhistory.description FROM runhistory INNER JOIN scanner_agents ON scanner_agents.resid = "
        "runhistory.resid WHERE scannerrunid=?",
        args);
    if (err) return failed(err);
    model::ScannerRunStatusResp status;
    if (!rows->Next()) {
        if (rows->Err()) return failed(rows->Err());
        return {status, {}};
    }
    RowReader row(*rows);
    if (!(row.Text(status.AgentName) && row.Int(status.StartTime) && row.Int(status.EndTime) &&
          row.Text(status.Status))) {
        return failed(row.err);
    }
    // A run gets its description only when it ends.
    auto [description, descriptionErr] = rows->Text(4);
    if (descriptionErr) return failed(descriptionErr);
    status.Description = description.value_or("");
    kCreate.Debugf("Returned scanner status %v.", status);
    return {status, {}};
}

errs::Result<json::Slice<model::ScannerRunStatusResp>> ScanStore::GetScanStatusForAllAgents() {
    const auto failed =
        [](const errs::Error& cause) -> errs::Result<json::Slice<model::ScannerRunStatusResp>> {
        constexpr char kMessage[] = "Getting agents scan runs from run history table failed";
        kCreate.WithStatus(cause).Errorf("%s", kMessage);
        return {{}, errs::New(errs::ErrDBAccessFailed, kMessage, cause)};
    };
    auto [rows, err] = b_.pool->Query(
        "SELECT scanner_agents.host, run_latest.starttime, run_latest.endtime, run_latest.status, "
        "run_latest.description FROM scanner_agents LEFT OUTER JOIN run_latest ON scanner_agents.resid = "
        "run_latest.resid ");
    if (err) return failed(err);
    json::Slice<model::ScannerRunStatusResp> list;
    while (rows->Next()) {
        model::ScannerRunStatusResp agent;
        // An agent without runs has nulls from its first run column on, a run without description
        // in its last: the entry keeps what was read before the null.
        RowReader row(*rows);
        (void)(row.Text(agent.AgentName) && row.Int(agent.StartTime) && row.Int(agent.EndTime) &&
               row.Text(agent.Status) && row.Text(agent.Description));
        list.push_back(std::move(agent));
    }
    if (rows->Err()) return failed(rows->Err());
    logging::LogFields{"COLLECTOR", "GET", {}}.Debugf("Getting scan status was successful. %v", list);
    return {std::move(list), {}};
}

}  // namespace db
