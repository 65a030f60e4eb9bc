#include "db/db.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "logging/logging.h"
#include "tlsfiles/tlsfiles.h"

namespace db {

namespace {

constexpr char kMySQLDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so";
constexpr char kMSSQLDriver[] = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
// "dial timeout=30" of the SQL Server texts.
constexpr std::chrono::seconds kMSSQLLoginTimeout{30};

// An ODBC attribute value, braced when it could otherwise end the attribute early.
std::string OdbcValue(std::string_view v) {
    if (v.find_first_of(";{}=") == std::string_view::npos &&
        (v.empty() || (v.front() != ' ' && v.back() != ' '))) {
        return std::string(v);
    }
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}') out += '}';
    }
    out += '}';
    return out;
}

// Host and port of a MySQL address "host:port" (an IPv6 host in brackets).
std::pair<std::string, std::string> SplitHostPort(std::string_view address) {
    const size_t colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {std::string(host), std::string(address.substr(colon + 1))};
}

// The MySQL TLS material is checked before anything connects, so that a broken file is reported
// as such rather than as a failed handshake.
errs::Error CheckMySQLTLS(const crypto::DBSecureInfo& secure) {
    const logging::LogFields log{"ENCRYPT", "CRYPT", {}};
    auto [ca, readErr] = tlsfiles::ReadWholeFile(secure.caFile);
    if (readErr) {
        log.Errorf("Unable to read Database CA cert - err:%v", readErr);
        return readErr;
    }
    if (tlsfiles::CountPEMCertificates(ca) == 0) {
        log.Errorf("Failed to Append certs from pem");
        return errs::NewText("no certificate could be read from the database CA file");
    }
    if (errs::Error err = tlsfiles::CheckKeyPair(secure.certFile, secure.keyFile)) {
        log.Errorf("Unable to Load DB client cert and client key - err:%v", err);
        return err;
    }
    return {};
}

std::pair<bool, time_t> ParseDateTime(std::string_view s, int& micros) {
    // year-month-day hours:minutes:seconds[.ffffff]
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, consumed = 0;
    const std::string text(s);
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6 ||
        consumed != 19) {
        return {false, 0};
    }
    micros = 0;
    size_t i = 19;
    if (i < text.size()) {
        if (text[i] != '.' || text.size() - i - 1 > 6 || text.size() - i - 1 == 0) return {false, 0};
        int scale = 100000;
        for (++i; i < text.size(); ++i, scale /= 10) {
            if (text[i] < '0' || text[i] > '9') return {false, 0};
            micros += (text[i] - '0') * scale;
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return {false, 0};
    return {true, timeutil::Time::Date(y, mo, d, h, mi, sec, 0, timeutil::Zone::UTC()).Unix()};
}

}  // namespace

const errs::Error& ErrNoRows() {
    static const errs::Error err = errs::NewText("sql: no rows in result set");
    return err;
}

const char* DriverName(DatastoreType type) { return type == DatastoreType::MySQL ? "mysql" : "mssql"; }

errs::Error NullTime::Scan(const Source& value) {
    Valid = false;
    if (const auto* bytes = std::get_if<std::string>(&value)) {
        int micros = 0;
        const auto [ok, unix] = ParseDateTime(*bytes, micros);
        if (!ok)
            return errs::Errorf("parsing time %q as \"2006-01-02 15:04:05.999999\": cannot parse", *bytes);
        Time = timeutil::Time::Unix(unix, int64_t{micros} * 1000, timeutil::Zone::UTC());
        Valid = true;
        return {};
    }
    if (const auto* t = std::get_if<timeutil::Time>(&value)) {
        Time = *t;
        Valid = true;
        return {};
    }
    return errs::NewText("Unsupported datatime format from DB");
}

std::string MySQLSessionSetup(std::chrono::seconds statementTimeout) {
    // MariaDB's ODBC driver takes the query timeout but does not end a statement that waits for a
    // lock, so the server ends it. The limit sits in a comment only MariaDB executes: a MySQL
    // server has no such variable and would refuse every connection.
    return "SET SESSION sql_mode='STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'"
           " /*M!, max_statement_time=" +
           std::to_string(statementTimeout.count()) + " */";
}

bool ValidTableName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string QuoteName(DatastoreType type, std::string_view name) {
    const bool mysql = type == DatastoreType::MySQL;
    std::string out;
    out.reserve(name.size() + 2);
    out += mysql ? '`' : '[';
    out += name;
    out += mysql ? '`' : ']';
    return out;
}

std::string FileTableName(std::string_view volumeID) {
    std::string name = "v2_vol_";
    for (char c : volumeID) {
        if (c != '-') name += c;
    }
    return name;
}

size_t MaxTableNameLength(DatastoreType type) { return type == DatastoreType::MySQL ? 64 : 128; }

DatastoreType DialectOf(std::string_view address) {
    return address.find(':') == std::string_view::npos ? DatastoreType::MSSQL : DatastoreType::MySQL;
}

std::string ConnectionText(const ConnectionInputs& in, std::string_view database, std::string_view extra) {
    const bool secure = in.secure.secure == "yes";
    std::string t;
    if (in.type == DatastoreType::MySQL) {
        const auto [host, port] = SplitHostPort(in.creds.address);
        t = std::string("DRIVER={") + kMySQLDriver + "};SERVER=" + OdbcValue(host) +
            ";PORT=" + OdbcValue(port) + ";UID=" + OdbcValue(in.creds.user) +
            ";PWD=" + OdbcValue(in.creds.password) + ";CHARSET=utf8mb4";
        if (!database.empty()) t += ";DATABASE=" + OdbcValue(database);
        if (secure) {
            // Chain and host name verified; TLS 1.2 and 1.3 only.
            t += ";SSLCA=" + OdbcValue(in.secure.caFile) + ";SSLCERT=" + OdbcValue(in.secure.certFile) +
                 ";SSLKEY=" + OdbcValue(in.secure.keyFile) + ";SSLVERIFY=1;FORCETLS=1;TLSVERSION=6";
        }
        return t;
    }
    // The address is the leading part of a SQL Server connection text ("server=...;port=..."),
    // whose keywords the driver reads as they are.
    t = std::string("DRIVER={") + kMSSQLDriver + "};" + in.creds.address +
        ";UID=" + OdbcValue(in.creds.user) + ";PWD=" + OdbcValue(in.creds.password) + ";ClientCharset=UTF-8";
    if (!database.empty()) t += ";DATABASE=" + OdbcValue(database);
    if (secure) {
        t += ";Encryption=require;ca file=" + OdbcValue(in.secure.caFile) + ";check certificate hostname=yes";
    }
    t += extra;
    return t;
}

bool ValidDatabaseName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && ValidTableName(name);
}

errs::Error SqlDb::Init(crypto::Keys& keys, const config::DbSettings& settings) {
    logging::LogFields{"COLLECTOR", "DATABASE", {}}.Debugf("Initializing Collector DB instances.");
    const std::string& name = settings.name;
    if (!ValidDatabaseName(name)) {
        return errs::New(errs::ErrInitDBFailed, gofmt::Sprintf("Invalid database name %q", name));
    }
    auto [creds, credsErr] = keys.GetDBCreds(settings);
    if (credsErr) {
        return errs::New(errs::ErrDBAccessFailed,
                         gofmt::Sprintf("Error while getting datastore config, exiting, err: %v", credsErr),
                         credsErr);
    }
    dbType = DialectOf(creds.address);
    auto [secure, secureErr] = keys.GetDBSecureInfo();
    if (secureErr) {
        logging::LogFields{"AUTH", "INIT", secureErr}.Errorf("Error while getting database secure config: %s",
                                                             secureErr);
        return secureErr;
    }
    const ConnectionInputs inputs{dbType, creds, secure};
    auto connectionText = [&](std::string_view database) -> errs::Result<std::string> {
        auto [extra, err] = keys.GetDBConnParam();
        if (err) {
            logging::LogFields{"MGMT", "INIT", err}.Errorf("Error while getting database conn param: %s",
                                                           err);
            logging::LogFields{"COLLECTOR", "INIT", err}.Errorf(
                "Error while getting database connection string : %s", err);
            return {"", err};
        }
        if (dbType == DatastoreType::MSSQL) {
            if (errs::Error paramsErr = CheckExtraConnParams(extra)) return {"", paramsErr};
        }
        return {ConnectionText(inputs, database, dbType == DatastoreType::MSSQL ? extra : ""), {}};
    };
    auto [serverText, serverTextErr] = connectionText("");
    if (serverTextErr) return serverTextErr;
    if (dbType == DatastoreType::MySQL && secure.secure == "yes") {
        if (errs::Error err = CheckMySQLTLS(secure)) return err;
    }
    PoolLimits limits;
    limits.acquireTimeout = settings.acquireTimeout;
    // SQL Server's driver enforces the ODBC query timeout; MariaDB's takes it without ending a
    // statement that waits for a lock, so there the server's own limit is set in the session.
    if (dbType == DatastoreType::MSSQL) limits.statementTimeout = settings.statementTimeout;
    if (dbType == DatastoreType::MSSQL) limits.loginTimeout = kMSSQLLoginTimeout;
    // Whatever the server's default: a text longer than its column, or a number out of its range,
    // fails the statement instead of being cut or clamped.
    if (dbType == DatastoreType::MySQL) limits.sessionSetup = MySQLSessionSetup(settings.statementTimeout);
    {
        // The server-level handle only creates the database; it is closed on every way out.
        Pool server(serverText, PoolLimits{1, 1, limits.maxLifetime, limits.loginTimeout});
        logging::LogFields{"COLLECTOR", "DATABASE", {}}.Debugf("Valid DB info provided.");
        const std::string create =
            dbType == DatastoreType::MySQL
                ? gofmt::Sprintf("CREATE DATABASE IF NOT EXISTS %s", name)
                : gofmt::Sprintf(
                      "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE "
                      "[%[1]s] END",
                      name);
        if (auto [res, err] = server.Exec(create); err) {
            return errs::New(errs::ErrInitDBFailed,
                             gofmt::Sprintf("Unable to create Database %s, %v\n", name, err), err);
        }
    }
    auto [dbText, dbTextErr] = connectionText(name);
    if (dbTextErr) return dbTextErr;
    auto pool = std::make_unique<Pool>(dbText, limits);
    if (errs::Error err = pool->Ping()) {
        pool->Close();
        return errs::New(errs::ErrInitDBFailed,
                         gofmt::Sprintf("Error opening database [%s]. %v\n", name, err), err);
    }
    db = std::move(pool);
    if (metrics_ != nullptr) {
        metrics_->AddCallback("collector_store_connections_in_use",
                              "Connections of the SQL store's pool borrowed for a statement or transaction.",
                              metrics::Type::kGauge,
                              [pool = db.get()] { return int64_t{pool->InUseCount()}; });
    }
    logging::Infof("Connected to database [%s].", name);
    if (errs::Error err = CreateSchema()) return err;
    logging::Infof("Database [%s] and associated components are initialized properly.", name);
    return {};
}

void SqlDb::ShutDown() {
    if (!db) return;
    if (errs::Error err = db->Close()) {
        logging::Errorf("Error while trying to close DB connection. Err: %v", err);
        return;
    }
    logging::Infof("Collector DB connections closed.");
}

namespace {

// The chunks the pipeline applied, each recorded by the transaction that applied it with the ids it
// removed: a chunk met again after a crash is not applied twice and is forwarded as the first time,
// and one an agent sends again after a lost answer is known.
constexpr char kMySQLAppliedChunks[] =
    "CREATE TABLE IF NOT EXISTS appliedchunks (journalid BIGINT NOT NULL, volumeid VARCHAR(128) NOT NULL, "
    "runid INT UNSIGNED NOT NULL, chunkno BIGINT NOT NULL, digest CHAR(64) NOT NULL, deleted LONGBLOB, "
    "appliedat BIGINT NOT NULL, PRIMARY KEY (journalid)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
constexpr char kMSSQLAppliedChunks[] =
    "CREATE TABLE appliedchunks (journalid BIGINT NOT NULL, volumeid VARCHAR(128) COLLATE "
    "Latin1_General_100_BIN2 NOT NULL, runid BIGINT NOT NULL, chunkno BIGINT NOT NULL, digest CHAR(64) NOT "
    "NULL, deleted NVARCHAR(MAX), appliedat BIGINT NOT NULL, PRIMARY KEY (journalid))";

}  // namespace

std::vector<std::string> SchemaStatements(DatastoreType type) {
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
    auto guarded = [](const char* table, const std::string& create) {
        return std::string("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='") + table +
               "' AND xtype='U') " + create;
    };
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

errs::Error SqlDb::CreateSchema() {
    const auto statements = SchemaStatements(dbType);
    auto failed = [](const char* message, const errs::Error& err) {
        return errs::New(errs::ErrDBAccessFailed, message[0] ? gofmt::Sprintf(message, err) : err.Text(),
                         err);
    };
    if (auto [r, err] = db->Exec(statements[0]); err)
        return failed("Error while creating scanner agents table. %v\n", err);
    if (auto [r, err] = db->Exec(statements[1]); err)
        return failed("Error while creating run history table. %v\n", err);
    if (auto [r, err] = db->Exec(statements[2]); err) {
        if (dbType == DatastoreType::MSSQL) {
            db->Exec(
                "IF EXISTS (SELECT * FROM sys.views WHERE name = 'run_latest') BEGIN DROP VIEW run_latest "
                "END");
        }
        if (auto [r2, err2] = db->Exec(statements[2]); err2) {
            return failed("Error while creating run history view. %v\n", err2);
        }
    }
    if (auto [r, err] = db->Exec(statements[3]); err)
        return failed("Error while creating volume summary table. %v\n", err);
    if (auto [r, err] = db->Exec(statements[4]); err)
        return failed("Error while creating epoch info table. %v\n", err);
    if (auto [r, err] = db->Exec(statements[5]); err)
        return failed("Error while creating scanner status table. %v\n", err);
    if (auto [r, err] = db->Exec(statements[6]); err)
        return failed("Error while creating applied chunks table. %v\n", err);
    if (dbType == DatastoreType::MySQL) return ConvertToUtf8mb4();
    return {};
}

errs::Error SqlDb::ConvertToUtf8mb4() {
    // Tables made by a release before these were utf8mb4 hold the server's default character set,
    // which refuses names outside it. They hold a row per agent, run or volume scan: converting
    // them is quick, and done once.
    const struct {
        const char* table;
        const char* collation;
    } tables[] = {{"scanner_agents", "utf8mb4_general_ci"},
                  {"runhistory", "utf8mb4_general_ci"},
                  {"volumeinfo", "utf8mb4_bin"},
                  {"epochinfo", "utf8mb4_bin"},
                  {"volumescansummary", "utf8mb4_bin"}};
    for (const auto& t : tables) {
        auto [conn, connErr] = db->Get();
        if (connErr)
            return errs::New(errs::ErrDBAccessFailed, "Checking the tables' character set failed", connErr);
        const Value args[] = {std::string(t.table)};
        auto [collation, err] = Pool::QueryValue(
            conn,
            "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
            "TABLE_NAME = ?",
            args);
        if (err || !collation || collation->rfind("utf8mb4", 0) == 0) continue;
        logging::Infof("Converting table %s from %s to utf8mb4", t.table, *collation);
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

errs::Result<int64_t> SqlDb::InsertWrapperQuery(const std::string& query, std::vector<Value> args) {
    auto [conn, connErr] = db->Get();
    if (connErr) {
        logging::LogFields{"POLICY", "INIT", connErr}.Errorf("Error while inserting data");
        return {0, connErr};
    }
    return InsertWithID(conn, query, args);
}

errs::Result<int64_t> SqlDb::InsertWithID(PooledConnection& conn, const std::string& query,
                                          std::span<const Value> args) const {
    if (dbType == DatastoreType::MSSQL) {
        // The INSERT's row count comes first, then the identity.
        auto [id, err] = Pool::QueryValue(conn, query + "; select SCOPE_IDENTITY()", args);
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
    if (err || !text) return {0, {}};
    return {std::stoll(*text), {}};
}

errs::Result<bool> SqlDb::TableExists(std::string_view name) {
    // MySQL: only this service's database counts, not a table of that name in another one.
    const std::string query =
        dbType == DatastoreType::MSSQL
            ? "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') SELECT 1 ELSE "
              "SELECT 0;"
            : "SELECT EXISTS (SELECT * FROM information_schema.tables WHERE table_name=? AND "
              "table_schema = DATABASE())";
    const Value args[] = {std::string(name)};
    auto fail = [&](const errs::Error& cause) {
        logging::LogFields{"COLLECTOR", "CREATE", cause}.Errorf(
            "Error while trying to find if %s table exists", name);
        return errs::Result<bool>{
            false, errs::New(errs::ErrDBAccessFailed,
                             gofmt::Sprintf("Error while trying to find if %s table exists", name), cause)};
    };
    auto [rows, err] = db->Query(query, args);
    if (err) return fail(err);
    if (!rows->Next()) return fail(rows->Err() ? rows->Err() : ErrNoRows());
    auto [text, textErr] = rows->Text(0);
    if (textErr) return fail(textErr);
    return {text && *text != "0", {}};
}

errs::Error BadTableNameError(std::string_view name) {
    return errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf("Invalid table name %q", name));
}

errs::Error SqlDb::DropTable(std::string_view name) {
    if (!ValidTableName(name)) return BadTableNameError(name);
    const std::string sql =
        dbType == DatastoreType::MySQL
            ? "DROP TABLE IF EXISTS " + QuoteName(dbType, name)
            : "IF EXISTS (SELECT * FROM sysobjects WHERE name=? AND xtype='U') DROP TABLE " +
                  QuoteName(dbType, name);
    std::vector<Value> args;
    if (dbType == DatastoreType::MSSQL) args.emplace_back(std::string(name));
    if (auto [r, err] = db->Exec(sql, args); err) {
        return errs::New(errs::ErrInitDBFailed, gofmt::Sprintf("Unable to drop table %s, %v\n", name, err),
                         err);
    }
    return {};
}

errs::Error SqlDb::TruncateTable(std::string_view name) {
    if (!ValidTableName(name)) return BadTableNameError(name);
    errs::Error result;
    if (auto [r, err] = db->Exec("DELETE FROM " + QuoteName(dbType, name)); err) {
        result = errs::New(errs::ErrInitDBFailed,
                           gofmt::Sprintf("Unable to truncate table %s, %v\n", name, err), err);
    }
    logging::LogFields{"POLICY", "INIT", result}.Debugf("Successfuy Truncated Tabe %s ", name);
    return result;
}

errs::Error SqlDb::RenameV1Table(std::string_view oldName, std::string_view newName) {
    if (!ValidTableName(oldName)) return BadTableNameError(oldName);
    if (!ValidTableName(newName)) return BadTableNameError(newName);
    std::string sql;
    std::vector<Value> args;
    if (dbType == DatastoreType::MSSQL) {
        sql = "EXEC sp_rename ?, ?";
        args = {std::string(oldName), std::string(newName)};
    } else {
        sql = "RENAME TABLE " + QuoteName(dbType, oldName) + " TO " + QuoteName(dbType, newName);
    }
    if (auto [r, err] = db->Exec(sql, args); err) {
        return errs::New(errs::ErrInitDBFailed,
                         gofmt::Sprintf("Unable to rename table %s, %v\n", oldName, err), err);
    }
    return {};
}

}  // namespace db

namespace db {

namespace {

constexpr char kProgressTable[] = "migrationprogress";

}  // namespace

errs::Result<std::vector<std::string>> SqlDb::GetMigrationSteps() {
    const std::string create =
        dbType == DatastoreType::MySQL
            ? "CREATE TABLE IF NOT EXISTS migrationprogress (step VARCHAR(200) NOT NULL, PRIMARY KEY (step))"
            : "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='migrationprogress' AND xtype='U') CREATE "
              "TABLE migrationprogress (step NVARCHAR(200) NOT NULL PRIMARY KEY)";
    if (auto [r, err] = db->Exec(create); err) {
        return {{},
                errs::New(errs::ErrDBAccessFailed,
                          gofmt::Sprintf("Unable to create table %s, %v", kProgressTable, err), err)};
    }
    auto [rows, err] = db->Query("SELECT step FROM migrationprogress ORDER BY step");
    if (err) {
        return {{},
                errs::New(errs::ErrDBAccessFailed,
                          gofmt::Sprintf("Unable to read table %s, %v", kProgressTable, err), err)};
    }
    std::vector<std::string> steps;
    while (rows->Next()) {
        auto [text, readErr] = rows->Text(0);
        if (readErr)
            return {{}, errs::New(errs::ErrDBAccessFailed, "Unable to read a migration step", readErr)};
        if (text) steps.push_back(std::move(*text));
    }
    if (rows->Err()) {
        return {{}, errs::New(errs::ErrDBAccessFailed, "Unable to read the migration steps", rows->Err())};
    }
    return {std::move(steps), {}};
}

errs::Error SqlDb::AddMigrationStep(std::string_view step) {
    const Value args[] = {std::string(step)};
    if (auto [r, err] = db->Exec("INSERT INTO migrationprogress (step) VALUES (?)", args); err) {
        return errs::New(errs::ErrDBAccessFailed,
                         gofmt::Sprintf("Unable to record migration step %s, %v", step, err), err);
    }
    return {};
}

errs::Result<int64_t> SqlDb::CountRows(std::string_view table, std::optional<std::string> volumeID) {
    if (!ValidTableName(table)) return {0, BadTableNameError(table)};
    std::vector<Value> args;
    std::string sql = "SELECT COUNT(*) FROM " + QuoteName(dbType, table);
    if (volumeID) {
        sql += " WHERE volumeid = ?";
        args.emplace_back(std::move(*volumeID));
    }
    auto fail = [&](const errs::Error& cause) {
        return errs::Result<int64_t>{
            0, errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf("Unable to count the rows of %s", table),
                         cause)};
    };
    auto [rows, err] = db->Query(sql, args);
    if (err) return fail(err);
    if (!rows->Next()) return fail(rows->Err() ? rows->Err() : ErrNoRows());
    auto [text, textErr] = rows->Text(0);
    int64_t n = 0;
    if (textErr || !ColumnNumber(text, n)) return fail(textErr);
    return {n, {}};
}

}  // namespace db
