// Reads of the volume-summary table.

#include <charconv>

#include "db/db.h"
#include "logging/logging.h"

namespace db {

namespace {

bool ParseU32(const std::optional<std::string>& text, uint32_t& out) {
    if (!text) return false;
    const auto r = std::from_chars(text->data(), text->data() + text->size(), out);
    return r.ec == std::errc() && r.ptr == text->data() + text->size();
}

}  // namespace

errs::Result<SqlDb::RunIDs> SqlDb::GetRunIDsFromVolID(std::string_view volumeID) {
    const std::string sql =
        dbType == DatastoreType::MSSQL
            ? "SELECT TOP 1 runid, scannerrunid FROM volumeinfo WHERE volumeid=? ORDER BY scannerrunid DESC"
            : "SELECT runid, scannerrunid FROM volumeinfo WHERE volumeid=? ORDER BY scannerrunid DESC LIMIT "
              "1";
    auto fail = [&](const errs::Error& cause) {
        const std::string message =
            gofmt::Sprintf("Getting current running scans for volid %s failed", volumeID);
        logging::LogFields{"COLLECTOR", "CREATE", cause}.Errorf("%s", message);
        return errs::Result<RunIDs>{{}, errs::New(errs::ErrDBAccessFailed, message, cause)};
    };
    const Value args[] = {std::string(volumeID)};
    auto [rows, err] = db->Query(sql, args);
    if (err) return fail(err);
    if (!rows->Next()) return fail(rows->Err() ? rows->Err() : ErrNoRows());
    RunIDs ids;
    auto [run, runErr] = rows->Text(0);
    auto [scan, scanErr] = rows->Text(1);
    if (runErr || scanErr || !ParseU32(run, ids.runID) || !ParseU32(scan, ids.scannerRunID)) {
        return fail(runErr ? runErr : scanErr ? scanErr : errs::NewText("sql: Scan error on volumeinfo row"));
    }
    return {ids, {}};
}

}  // namespace db
