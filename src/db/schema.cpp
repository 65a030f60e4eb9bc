// The fixed schema, its character-set upgrade, the upgrade's record of steps, and the helpers
// that work on tables by name.

#include "db/schema.h"

#include "gofmt/gofmt.h"
#include "logging/logging.h"

namespace db {

namespace {

// The chunks the pipeline applied, each recorded by the transaction that applied it with the ids it
// removed: a chunk met again after a crash is not applied twice and is forwarded as the first time,
// and one an agent sends again after a lost answer is known.
constexpr char kMySQLAppliedChunks[] =
    "CREATE TABLE IF NOT EXISTS appliedchunks (journalid BIGINT NOT NULL, volumeid VARCHAR(128) NOT NULL, "
    "runid INT UNSIGNED NOT NULL, chunkno BIGINT NOT NULL, digest CHAR(64) NOT NULL, deleted LONGBLOB, "
    "appliedat BIGINT NOT NULL, PRIMARY KEY (journalid)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
// Unlike its MySQL counterpart this text has no existence test of its own, so SchemaStatements
// wraps it with guarded; run bare a second time it would fail on the existing table. The binary
// collation on volumeid matches utf8mb4_bin on the MySQL side, so ids that differ only in case
// stay distinct on both servers. runid is BIGINT because SQL Server has no unsigned INT, and a
// MySQL INT UNSIGNED reaches 4294967295, past the 2147483647 an INT holds.
constexpr char kMSSQLAppliedChunks[] =
    "CREATE TABLE appliedchunks (journalid BIGINT NOT NULL, volumeid VARCHAR(128) COLLATE "
    "Latin1_General_100_BIN2 NOT NULL, runid BIGINT NOT NULL, chunkno BIGINT NOT NULL, digest CHAR(64) NOT "
    "NULL, deleted NVARCHAR(MAX), appliedat BIGINT NOT NULL, PRIMARY KEY (journalid))";

// Used for the error texts alone. The statements that create, read and fill the table spell its
// name out, so changing this constant does not rename the table; all of them have to change
// together.
constexpr char kProgressTable[] = "migrationprogress";
// The MySQL text comes first and the SQL Server text second, as in the other dialect pairs here.
// Both do nothing when the table exists, so GetMigrationSteps can run them on each call without
// losing recorded steps. The primary key lets a step be recorded once; a second insert of the same
// name is refused by the server.
constexpr DialectText kProgressCreate{
    "CREATE TABLE IF NOT EXISTS migrationprogress (step VARCHAR(200) NOT NULL, PRIMARY KEY (step))",
    "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='migrationprogress' AND xtype='U') CREATE TABLE "
    "migrationprogress (step NVARCHAR(200) NOT NULL PRIMARY KEY)"};
// MySQL: only this service's database counts, not a table of that name in another one.
constexpr DialectText kTableExists{
    "SELECT EXISTS (SELECT * FROM information_schema.tables WHERE table_name=? AND table_schema = "
    "DATABASE())",
    "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') SELECT 1 ELSE SELECT 0;"};
// A view SQL Server cannot replace in place is dropped and made again; MySQL replaces its own.
constexpr DialectText kDropRunLatest{
    "", "IF EXISTS (SELECT * FROM sys.views WHERE name = 'run_latest') BEGIN DROP VIEW run_latest END"};

}  // namespace

// CreateSchema picks the statements by position, so both dialects must return the same seven in
// the same order: 0 scanner_agents, 1 runhistory, 2 the view run_latest, 3 volumeinfo, 4
// epochinfo, 5 volumescansummary, 6 appliedchunks. The order also serves the foreign keys:
// runhistory refers to scanner_agents, while volumeinfo and volumescansummary refer to both, so a
// referenced table has to come before those that name it. A new statement needs a place in both
// lists and a call in CreateSchema.
std::vector<std::string> SchemaStatements(DatastoreType type) {
    // These texts can be run at each start: the tables use IF NOT EXISTS and the view uses CREATE
    // OR REPLACE. An existing table is therefore left as it is, even when its columns or character
    // set differ from the text here; ConvertToUtf8mb4 deals with the character set afterwards.
    if (type == DatastoreType::MySQL) {
        return {
            "CREATE TABLE IF NOT EXISTS scanner_agents (resid INT UNSIGNED NOT NULL AUTO_INCREMENT, name "
            "VARCHAR(128) NOT NULL, host VARCHAR(512) NOT NULL, port VARCHAR(5) NOT NULL, isserver TINYINT, "
            "iscluster TINYINT, fdn VARCHAR(512) NOT NULL, isincremental TINYINT DEFAULT 0, schedule "
            "VARCHAR(256) "
            "NOT NULL, nextrun DATETIME, nextstoprun DATETIME, PRIMARY KEY (resid), CONSTRAINT uc_sched "
            "UNIQUE "
            "(name)) DEFAULT CHARSET=utf8mb4",
            "CREATE TABLE IF NOT EXISTS runhistory (scannerrunid INT UNSIGNED NOT NULL AUTO_INCREMENT, "
            "incrementalscan TINYINT, resid INT UNSIGNED NOT NULL, starttime BIGINT NOT NULL, endtime BIGINT "
            "NOT "
            "NULL, lastupdatedtime BIGINT NOT NULL, status VARCHAR(255) NOT NULL, description VARCHAR(255), "
            "runsource VARCHAR(10) NOT NULL, stopsource VARCHAR(10) NOT NULL, PRIMARY KEY (scannerrunid), "
            "FOREIGN "
            "KEY (resid) REFERENCES scanner_agents(resid)) DEFAULT CHARSET=utf8mb4",
            "CREATE OR REPLACE VIEW run_latest AS SELECT * FROM runhistory where scannerrunid in (SELECT "
            "MAX(scannerrunid) from runhistory GROUP BY resid)",
            "CREATE TABLE IF NOT EXISTS volumeinfo (resid INT UNSIGNED NOT NULL, runid INT UNSIGNED NOT NULL "
            "AUTO_INCREMENT, scannerrunid INT UNSIGNED NOT NULL, volumeid VARCHAR(128) NOT NULL, fileid "
            "VARCHAR(36), volumename VARCHAR(36) NOT NULL, poolname VARCHAR(36) NOT NULL, files BIGINT NOT "
            "NULL, "
            "size BIGINT NOT NULL, notinusesize BIGINT NOT NULL, usedsize BIGINT NOT NULL, lastscannedtime "
            "BIGINT "
            "NOT NULL, PRIMARY KEY (runid), FOREIGN KEY (scannerrunid) REFERENCES runhistory(scannerrunid), "
            "FOREIGN KEY (resid) REFERENCES scanner_agents(resid)) DEFAULT CHARSET=utf8mb4 "
            "COLLATE=utf8mb4_bin",
            "CREATE TABLE IF NOT EXISTS epochinfo (volumeid VARCHAR(128) NOT NULL, activeepoch VARCHAR(37), "
            "inactiveepoch VARCHAR(37), PRIMARY KEY (volumeid)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
            "CREATE TABLE IF NOT EXISTS volumescansummary (resid INT UNSIGNED NOT NULL, scannerrunid INT "
            "UNSIGNED "
            "NOT NULL, volumeid VARCHAR(128) NOT NULL, volumename VARCHAR(255) NOT NULL, runid INT UNSIGNED "
            "NOT "
            "NULL, starttime BIGINT NOT NULL, endtime BIGINT NOT NULL, status VARCHAR(255) NOT NULL, "
            "description "
            "VARCHAR(255) NOT NULL, FOREIGN KEY (scannerrunid) REFERENCES runhistory(scannerrunid), FOREIGN "
            "KEY "
            "(resid) REFERENCES scanner_agents(resid)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin",
            kMySQLAppliedChunks,
        };
    }
    // Puts the existence test that SQL Server's CREATE TABLE lacks in front of the statement. For
    // "epochinfo" the result starts with IF NOT EXISTS (SELECT * FROM sysobjects WHERE
    // name='epochinfo' AND xtype='U') and goes on with the CREATE TABLE. The name given must be
    // the one the statement creates, or the test looks at another table.
    auto guarded = [](const char* table, const std::string& create) {
        return std::string("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='") + table +
               "' AND xtype='U') " + create;
    };
    // The view is the one entry without a guard, because CREATE VIEW must stand first in its batch
    // on SQL Server; CreateSchema handles an existing view instead. The view numbers each agent's
    // runs from the newest down, and TOP 1 WITH TIES keeps all rows numbered 1. With runs 3 and 5
    // of agent 1 and run 4 of agent 2, runs 5 and 4 are both numbered 1 and returned, while run 3
    // is numbered 2 and left out.
    return {
        guarded("scanner_agents",
                "CREATE TABLE scanner_agents (resid INT NOT NULL IDENTITY(1,1), name NVARCHAR(128) NOT NULL, "
                "port "
                "NVARCHAR(5) NOT NULL, host NVARCHAR(512) NOT NULL, isserver TINYINT, iscluster TINYINT, fdn "
                "NVARCHAR(512) NOT NULL, isincremental TINYINT DEFAULT 0, schedule NVARCHAR(256) NOT NULL, "
                "nextrun "
                "DATETIME, nextstoprun DATETIME, PRIMARY KEY (resid), CONSTRAINT uc_sched UNIQUE (name))"),
        guarded(
            "runhistory",
            "CREATE TABLE runhistory (scannerrunid INT NOT NULL IDENTITY(1,1), incrementalscan TINYINT, "
            "resid "
            "INT NOT NULL, starttime BIGINT NOT NULL, endtime BIGINT NOT NULL, lastupdatedtime BIGINT NOT "
            "NULL, "
            "status NVARCHAR(255) NOT NULL, description NVARCHAR(255), runsource NVARCHAR(10) NOT NULL, "
            "stopsource NVARCHAR(10) NOT NULL, PRIMARY KEY (scannerrunid), FOREIGN KEY (resid) REFERENCES "
            "scanner_agents(resid))"),
        "CREATE VIEW run_latest AS SELECT TOP 1 WITH TIES scannerrunid, resid, starttime, endtime, status, "
        "description, lastupdatedtime from runhistory order by ROW_NUMBER() OVER(PARTITION BY resid ORDER BY "
        "[scannerrunid] DESC)",
        guarded(
            "volumeinfo",
            "CREATE TABLE volumeinfo (resid INT NOT NULL, runid INT NOT NULL IDENTITY(1,1), scannerrunid INT "
            "NOT NULL, volumeid VARCHAR(128) NOT NULL, fileid VARCHAR(36), volumename NVARCHAR(36) NOT NULL, "
            "poolname NVARCHAR(36) NOT NULL, files BIGINT NOT NULL, size BIGINT NOT NULL, notinusesize "
            "BIGINT "
            "NOT NULL, usedsize BIGINT NOT NULL, lastscannedtime BIGINT NOT NULL, PRIMARY KEY (runid), "
            "FOREIGN "
            "KEY (scannerrunid) REFERENCES runhistory(scannerrunid), FOREIGN KEY (resid) REFERENCES "
            "scanner_agents(resid))"),
        guarded(
            "epochinfo",
            "CREATE TABLE epochinfo (volumeid VARCHAR(128) NOT NULL PRIMARY KEY, activeepoch VARCHAR(37), "
            "inactiveepoch VARCHAR(37))"),
        guarded(
            "volumescansummary",
            "CREATE TABLE volumescansummary (resid INT NOT NULL, scannerrunid INT NOT NULL, volumeid "
            "NVARCHAR(128) NOT NULL, volumename NVARCHAR(255) NOT NULL, runid INT NOT NULL, starttime BIGINT "
            "NOT NULL, endtime BIGINT NOT NULL, status NVARCHAR(255) NOT NULL, description NVARCHAR(255) NOT "
            "NULL, FOREIGN KEY (scannerrunid) REFERENCES runhistory(scannerrunid), FOREIGN KEY (resid) "
            "REFERENCES scanner_agents(resid))"),
        guarded("appliedchunks", kMSSQLAppliedChunks),
    };
}

// Runs the statements one by one and stops at the first that fails. There is no transaction around
// them, so what was created before a failure stays, and the next call passes over it because the
// statements tolerate existing tables.
errs::Error SchemaStore::CreateSchema() {
    const auto statements = SchemaStatements(b_.dialect.Type());
    // Wraps the cause under one error code. The message is a format with a single %v that takes
    // the cause; an empty message would make the cause's own text the message.
    auto failed = [](const char* message, const errs::Error& err) {
        return errs::New(errs::ErrDBAccessFailed, message[0] ? gofmt::Sprintf(message, err) : err.Text(),
                         err);
    };
    if (auto [r, err] = b_.pool->Exec(statements[0]); err)
        return failed("Error while creating scanner agents table. %v\n", err);
    if (auto [r, err] = b_.pool->Exec(statements[1]); err)
        return failed("Error while creating run history table. %v\n", err);
    // A first failure here is expected on SQL Server from the second start on, because the view
    // already exists. It is therefore not reported; only the second attempt decides whether the
    // step failed.
    if (auto [r, err] = b_.pool->Exec(statements[2]); err) {
        // MySQL's text is empty, so nothing is dropped there and the same statement is simply
        // tried once more.
        if (const std::string_view drop = b_.dialect.Text(kDropRunLatest); !drop.empty()) {
            // The result of the drop is not looked at: if the old view is still there, the CREATE
            // VIEW that follows fails and its error is returned.
            b_.pool->Exec(std::string(drop));
        }
        if (auto [r2, err2] = b_.pool->Exec(statements[2]); err2) {
            return failed("Error while creating run history view. %v\n", err2);
        }
    }
    if (auto [r, err] = b_.pool->Exec(statements[3]); err)
        return failed("Error while creating volume summary table. %v\n", err);
    if (auto [r, err] = b_.pool->Exec(statements[4]); err)
        return failed("Error while creating epoch info table. %v\n", err);
    if (auto [r, err] = b_.pool->Exec(statements[5]); err)
        return failed("Error while creating scanner status table. %v\n", err);
    if (auto [r, err] = b_.pool->Exec(statements[6]); err)
        return failed("Error while creating applied chunks table. %v\n", err);
    // Comes last because the conversion looks up and alters tables that the statements above have
    // to have created.
    if (b_.dialect.OlderTablesNeedUtf8mb4()) return ConvertToUtf8mb4();
    return {};
}

// Reads each table's present collation and alters the table only when that is not a utf8mb4 one. A
// table already converted is skipped on the next start, so a run that stopped halfway continues
// with the remaining tables.
errs::Error SchemaStore::ConvertToUtf8mb4() {
    // Tables made by a release before these were utf8mb4 hold the server's default character set,
    // which refuses names outside it. They hold a row per agent, run or volume scan: converting
    // them is quick, and done once.
    const struct {
        const char* table;
        // The collation the table is given along with the character set. The three tables that
        // hold volume ids get utf8mb4_bin, as in their CREATE texts, so comparisons of ids stay
        // exact, including case.
        const char* collation;
    } tables[] = {{"scanner_agents", "utf8mb4_general_ci"},
                  {"runhistory", "utf8mb4_general_ci"},
                  {"volumeinfo", "utf8mb4_bin"},
                  {"epochinfo", "utf8mb4_bin"},
                  {"volumescansummary", "utf8mb4_bin"}};
    for (const auto& t : tables) {
        // Taken anew for each table; the check and the ALTER for one table run on the same
        // connection.
        auto [conn, connErr] = b_.pool->Get();
        if (connErr)
            return errs::New(errs::ErrDBAccessFailed, "Checking the tables' character set failed", connErr);
        const Value args[] = {std::string(t.table)};
        auto [collation, err] = Pool::QueryValue(
            conn,
            "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
            "TABLE_NAME = ?",
            args);
        // A failed lookup or a missing collation leaves the table as it is and goes on with the
        // next one. rfind with position 0 tests for a prefix: "utf8mb4_bin" gives 0 and is
        // skipped, while "latin1_swedish_ci" or the older "utf8_general_ci" gives npos and is
        // converted.
        if (err || !collation || collation->rfind("utf8mb4", 0) == 0) continue;
        logging::Infof("Converting table %s from %s to utf8mb4", t.table, *collation);
        // Table names and collations cannot be bound as parameters, so they are joined into the
        // text; both come from the fixed list above and not from a caller.
        if (auto [r, alterErr] = conn->Exec(std::string("ALTER TABLE ") + t.table +
                                            " CONVERT TO CHARACTER SET utf8mb4 COLLATE " + t.collation);
            alterErr) {
            return errs::New(errs::ErrDBAccessFailed,
                             gofmt::Sprintf("Converting table %s to utf8mb4 failed. %v\n", t.table, alterErr),
                             alterErr);
        }
    }
    return {};
}

// Asks the server's catalogue with the name as a bound value, so the name needs no check by
// ValidTableName here. On failure the value is false as well, so a caller must look at the error
// before it takes false to mean that the table is missing.
errs::Result<bool> SchemaStore::TableExists(std::string_view name) {
    const std::string query(b_.dialect.Text(kTableExists));
    const Value args[] = {std::string(name)};
    auto fail = [&](const errs::Error& cause) {
        logging::LogFields{"COLLECTOR", "CREATE", cause}.Errorf(
            "Error while trying to find if %s table exists", name);
        return errs::Result<bool>{
            false, errs::New(errs::ErrDBAccessFailed,
                             gofmt::Sprintf("Error while trying to find if %s table exists", name), cause)};
    };
    auto [rows, err] = b_.pool->Query(query, args);
    if (err) return fail(err);
    // Both dialects' texts answer with one row whether or not the table exists, so having no row
    // is a failure and not a "no".
    if (!rows->Next()) return fail(rows->Err() ? rows->Err() : ErrNoRows());
    auto [text, textErr] = rows->Text(0);
    if (textErr) return fail(textErr);
    // The answer arrives as text: "1" gives true, while "0" or NULL gives false.
    return {text && *text != "0", {}};
}

// The name is checked before the statement is built, so a name that ValidTableName refuses comes
// back as an error without reaching the database.
errs::Error SchemaStore::DropTable(std::string_view name) {
    if (!ValidTableName(name)) return BadTableNameError(name);
    const Statement drop = b_.dialect.DropTableIfExists(name);
    if (auto [r, err] = b_.pool->Exec(drop.sql, drop.args); err) {
        return errs::New(errs::ErrInitDBFailed, gofmt::Sprintf("Unable to drop table %s, %v\n", name, err),
                         err);
    }
    return {};
}

// Empties the table with DELETE and not TRUNCATE, which both servers refuse for a table that a
// foreign key refers to, such as runhistory. The rows go one by one, so a large table takes time,
// and rows still referred to from another table make the statement fail. Generated ids do not
// start again from 1.
errs::Error SchemaStore::TruncateTable(std::string_view name) {
    if (!ValidTableName(name)) return BadTableNameError(name);
    errs::Error result;
    if (auto [r, err] = b_.pool->Exec("DELETE FROM " + b_.dialect.Quote(name)); err) {
        result = errs::New(errs::ErrInitDBFailed,
                           gofmt::Sprintf("Unable to truncate table %s, %v\n", name, err), err);
    }
    logging::LogFields{"POLICY", "INIT", result}.Debugf("Successfuy Truncated Tabe %s ", name);
    return result;
}

// Both names are checked before anything is sent, so a bad new name leaves the old table
// untouched.
errs::Error SchemaStore::RenameV1Table(std::string_view oldName, std::string_view newName) {
    if (!ValidTableName(oldName)) return BadTableNameError(oldName);
    if (!ValidTableName(newName)) return BadTableNameError(newName);
    const Statement rename = b_.dialect.RenameTable(oldName, newName);
    if (auto [r, err] = b_.pool->Exec(rename.sql, rename.args); err) {
        return errs::New(errs::ErrInitDBFailed,
                         gofmt::Sprintf("Unable to rename table %s, %v\n", oldName, err), err);
    }
    return {};
}

// Creates the progress table when it is missing, so a first upgrade gets an empty list and not an
// error. AddMigrationStep relies on this having run before, since it does not create the table
// itself. The steps come sorted as text, not in the order they were recorded: "10" would come
// before "2".
errs::Result<std::vector<std::string>> SchemaStore::GetMigrationSteps() {
    const std::string create(b_.dialect.Text(kProgressCreate));
    if (auto [r, err] = b_.pool->Exec(create); err) {
        return {{},
                errs::New(errs::ErrDBAccessFailed,
                          gofmt::Sprintf("Unable to create table %s, %v", kProgressTable, err), err)};
    }
    auto [rows, err] = b_.pool->Query("SELECT step FROM migrationprogress ORDER BY step");
    if (err) {
        return {{},
                errs::New(errs::ErrDBAccessFailed,
                          gofmt::Sprintf("Unable to read table %s, %v", kProgressTable, err), err)};
    }
    std::vector<std::string> steps;
    while (rows->Next()) {
        auto [text, readErr] = rows->Text(0);
        // One unreadable row fails the whole call: a list with a gap would make a finished step
        // look undone.
        if (readErr)
            return {{}, errs::New(errs::ErrDBAccessFailed, "Unable to read a migration step", readErr)};
        if (text) steps.push_back(std::move(*text));
    }
    // Next also returns false when fetching breaks off, so the loop's end alone does not prove
    // that all steps were read.
    if (rows->Err()) {
        return {{}, errs::New(errs::ErrDBAccessFailed, "Unable to read the migration steps", rows->Err())};
    }
    return {std::move(steps), {}};
}

// To be called once a step is finished, because a recorded step counts as done after a restart.
// Recording the same step twice fails on the primary key, and a name has to fit the column's 200
// characters.
errs::Error SchemaStore::AddMigrationStep(std::string_view step) {
    const Value args[] = {std::string(step)};
    if (auto [r, err] = b_.pool->Exec("INSERT INTO migrationprogress (step) VALUES (?)", args); err) {
        return errs::New(errs::ErrDBAccessFailed,
                         gofmt::Sprintf("Unable to record migration step %s, %v", step, err), err);
    }
    return {};
}

// The table name becomes part of the SQL text and is therefore checked and quoted, while the
// volume id is bound as a value. With no volumeID all rows are counted; an empty string is still a
// filter and counts the rows whose volumeid is empty.
errs::Result<int64_t> SchemaStore::CountRows(std::string_view table, std::optional<std::string> volumeID) {
    if (!ValidTableName(table)) return {0, BadTableNameError(table)};
    std::vector<Value> args;
    std::string sql = "SELECT COUNT(*) FROM " + b_.dialect.Quote(table);
    // The filter requires a table with a volumeid column; without one the server refuses the query
    // and the call fails.
    if (volumeID) {
        sql += " WHERE volumeid = ?";
        args.emplace_back(std::move(*volumeID));
    }
    auto fail = [&](const errs::Error& cause) {
        return errs::Result<int64_t>{
            0, errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf("Unable to count the rows of %s", table),
                         cause)};
    };
    auto [rows, err] = b_.pool->Query(sql, args);
    if (err) return fail(err);
    // COUNT(*) gives a row even for an empty table, so a missing row is an error and not a count
    // of 0.
    if (!rows->Next()) return fail(rows->Err() ? rows->Err() : ErrNoRows());
    auto [text, textErr] = rows->Text(0);
    int64_t n = 0;
    if (textErr || !ColumnNumber(text, n)) return fail(textErr);
    return {n, {}};
}

}  // namespace db
