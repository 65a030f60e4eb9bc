/*
 * Connects the SQL store: it turns settings and stored credentials into ODBC connection texts for
 * MySQL or SQL Server, creates the database if needed, and opens the pool that the repositories
 * share. ReadTarget gathers what both entry points need, and Init and ProbeDatabase then each work
 * in two stages, a short-lived server-level connection first and the named database second. Init
 * publishes the pool in the shared backend only after a successful ping, so statements of the
 * repositories must wait until then. The rest is the column, time and name handling declared for
 * all repositories.
 */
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
// A database name cannot be bound as a parameter in CREATE DATABASE, so it is formatted into the
// text; ReadTarget has by then limited it to ASCII letters, digits and "_". The SQL Server text
// uses the one argument twice, which is what %[1]s is for. Both texts do nothing when the database
// exists, so every start can run them.
constexpr DialectText kCreateDatabase{
    "CREATE DATABASE IF NOT EXISTS %s",
    "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE [%[1]s] END"};
// "dial timeout=30" of the SQL Server texts.
constexpr std::chrono::seconds kMSSQLLoginTimeout{30};

// An ODBC attribute value, braced when it could otherwise end the attribute early.
std::string OdbcValue(std::string_view v) {
    // Plain values stay unbraced. A leading or trailing space also calls for braces, since it
    // could otherwise be lost when the text is parsed.
    if (v.find_first_of(";{}=") == std::string_view::npos &&
        (v.empty() || (v.front() != ' ' && v.back() != ' '))) {
        return std::string(v);
    }
    // Inside braces only "}" is special and is written twice. For example, a password a;b} becomes
    // {a;b}}}: the opening brace, a;b, the doubled brace and the closing one.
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
    // The last colon is the separator, so the colons of an IPv6 host stay with the host:
    // "[::1]:3306" gives "::1" and "3306". The address must contain a colon; DialectOf picks MySQL
    // only for addresses that do.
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
    // A file can be readable and still hold no certificate, for instance when it is empty, so the
    // count is checked separately from the read.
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

// Reads a DATETIME text as UTC and returns whether it was valid, with the Unix seconds; the
// fraction comes back in micros. On failure the seconds are 0 and micros is not meaningful, so
// callers must look at the flag first.
std::pair<bool, time_t> ParseDateTime(std::string_view s, int& micros) {
    // year-month-day hours:minutes:seconds[.ffffff]
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, consumed = 0;
    const std::string text(s);
    // The %n count makes the widths strict: sscanf alone would accept "2024-1-5 3:04:05", but that
    // consumes fewer than 19 characters and is refused. It also guarantees that any fraction
    // starts at index 19.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6 ||
        consumed != 19) {
        return {false, 0};
    }
    micros = 0;
    size_t i = 19;
    if (i < text.size()) {
        // After the seconds only a dot and one to six digits may follow, so a bare trailing dot or
        // a seventh digit is refused rather than rounded.
        if (text[i] != '.' || text.size() - i - 1 > 6 || text.size() - i - 1 == 0) return {false, 0};
        // The first digit is worth 100000 microseconds and each later one a tenth of that, so
        // short fractions scale correctly: ".5" gives 500000 and ".123" gives 123000.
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

// The static local is built on the first call and the same object is returned ever after, which is
// what lets callers compare with it by identity. A new error with the same text would not serve.
const errs::Error& ErrNoRows() {
    static const errs::Error err = errs::NewText("sql: no rows in result set");
    return err;
}

const char* DriverName(DatastoreType type) { return type == DatastoreType::MySQL ? "mysql" : "mssql"; }

// Text is parsed as UTC and a timestamp is taken as it is; NULL and integers are refused with an
// error. Valid is cleared first, so after a failure it is false while Time may still hold an
// earlier value, and callers must not rely on Time alone.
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

// The comma sits inside the special comment, so the statement is complete either way. With 30
// seconds MariaDB reads ", max_statement_time=30" as a second assignment, while MySQL skips the
// comment and sets only sql_mode.
std::string MySQLSessionSetup(std::chrono::seconds statementTimeout) {
    // MariaDB's ODBC driver takes the query timeout but does not end a statement that waits for a
    // lock, so the server ends it. The limit sits in a comment only MariaDB executes: a MySQL
    // server has no such variable and would refuse every connection.
    return "SET SESSION sql_mode='STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'"
           " /*M!, max_statement_time=" +
           std::to_string(statementTimeout.count()) + " */";
}

// Explicit ASCII ranges are used rather than the character functions of the C library, whose
// answers depend on the locale.
bool ValidTableName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Only "-" is dropped and everything else is kept, so "ab-12" becomes "v2_vol_ab12". The result
// meets ValidTableName only if the rest of the id does.
std::string FileTableName(std::string_view volumeID) {
    std::string name = "v2_vol_";
    for (char c : volumeID) {
        if (c != '-') name += c;
    }
    return name;
}

// The form of the address alone decides: "db1:3306" is MySQL, while "server=db1;port=1433" has no
// colon and is SQL Server. Every later choice of driver, SQL text and limits follows from this.
DatastoreType DialectOf(std::string_view address) {
    return address.find(':') == std::string_view::npos ? DatastoreType::MSSQL : DatastoreType::MySQL;
}

// An empty database gives the text for the server itself, needed while the database may not exist
// yet. TLS is requested only when the setting is exactly "yes". The result contains the password
// in plain, so it must not be logged. The extra parameters are used for SQL Server only.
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
    // The extra parameters are appended as they are, without quoting, and bring their own
    // separators; ConnectionTextOf runs CheckExtraConnParams on them before they get here.
    t += extra;
    return t;
}

// Builds on the table name rule and adds a maximum length. Init relies on this check, because it
// formats the name into the CREATE DATABASE text.
bool ValidDatabaseName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && ValidTableName(name);
}

namespace {

// What connecting needs, read through the keys: the dialect, the inputs of the connection texts,
// the text of the server and the pool's limits.
struct Target {
    DatastoreType type = DatastoreType::MySQL;
    ConnectionInputs inputs;
    std::string serverText;
    PoolLimits limits;
};

// The connection text of `database` ("" for the server), with the extra parameters read now.
errs::Result<std::string> ConnectionTextOf(crypto::Keys& keys, const Target& target,
                                           std::string_view database) {
    // The parameter is read from the keys for each text, so the server text and the database text
    // may see different values if it changes in between. A failure to read it stops MySQL too,
    // although only SQL Server uses the value.
    auto [extra, err] = keys.GetDBConnParam();
    if (err) {
        logging::LogFields{"MGMT", "INIT", err}.Errorf("Error while getting database conn param: %s", err);
        logging::LogFields{"COLLECTOR", "INIT", err}.Errorf(
            "Error while getting database connection string : %s", err);
        return {"", err};
    }
    if (target.type == DatastoreType::MSSQL) {
        if (errs::Error paramsErr = CheckExtraConnParams(extra)) return {"", paramsErr};
    }
    return {ConnectionText(target.inputs, database, target.type == DatastoreType::MSSQL ? extra : ""), {}};
}

// The order matters: the name is checked before any credential is read, the type is derived from
// the address, and only then can the inputs and the server text be built, since both depend on the
// type. Nothing connects here, so an error means that no server has been contacted.
errs::Result<Target> ReadTarget(crypto::Keys& keys, const config::DbSettings& settings) {
    const std::string& name = settings.name;
    if (!ValidDatabaseName(name)) {
        return {{}, errs::New(errs::ErrInitDBFailed, gofmt::Sprintf("Invalid database name %q", name))};
    }
    Target target;
    auto [creds, credsErr] = keys.GetDBCreds(settings);
    if (credsErr) {
        return {{},
                errs::New(errs::ErrDBAccessFailed,
                          gofmt::Sprintf("Error while getting datastore config, exiting, err: %v", credsErr),
                          credsErr)};
    }
    // This must come before the credentials are moved into the inputs below, which leaves creds
    // without a dependable address.
    target.type = DialectOf(creds.address);
    auto [secure, secureErr] = keys.GetDBSecureInfo();
    if (secureErr) {
        logging::LogFields{"AUTH", "INIT", secureErr}.Errorf("Error while getting database secure config: %s",
                                                             secureErr);
        return {{}, secureErr};
    }
    target.inputs = ConnectionInputs{target.type, std::move(creds), std::move(secure)};
    auto [serverText, serverTextErr] = ConnectionTextOf(keys, target, "");
    if (serverTextErr) return {{}, serverTextErr};
    target.serverText = std::move(serverText);
    if (target.type == DatastoreType::MySQL && target.inputs.secure.secure == "yes") {
        if (errs::Error err = CheckMySQLTLS(target.inputs.secure)) return {{}, err};
    }
    PoolLimits& limits = target.limits;
    limits.acquireTimeout = settings.acquireTimeout;
    // SQL Server's driver enforces the ODBC query timeout; MariaDB's takes it without ending a
    // statement that waits for a lock, so there the server's own limit is set in the session.
    if (target.type == DatastoreType::MSSQL) limits.statementTimeout = settings.statementTimeout;
    if (target.type == DatastoreType::MSSQL) limits.loginTimeout = kMSSQLLoginTimeout;
    // Whatever the server's default: a text longer than its column, or a number out of its range,
    // fails the statement instead of being cut or clamped.
    if (target.type == DatastoreType::MySQL)
        limits.sessionSetup = MySQLSessionSetup(settings.statementTimeout);
    return {std::move(target), {}};
}

// The server-level handle: one connection, only for what concerns the databases on the server.
PoolLimits ServerLimits(const PoolLimits& limits) {
    // Only the lifetime and the login timeout are carried over. The statement timeout, the wait
    // limit and the MySQL session setup of the database pool are not passed on, so the
    // server-level statement runs without them.
    return PoolLimits{1, 1, limits.maxLifetime, limits.loginTimeout};
}

constexpr DialectText kDatabaseCount{"SELECT COUNT(*) FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME = ?",
                                     "SELECT COUNT(*) FROM sys.databases WHERE name = ?"};

}  // namespace

// The steps build on each other: read the target, set the dialect, create the database, ping a new
// pool, publish it, register the metrics, create the schema. A failure before publication leaves
// backend_.pool untouched. A failure in CreateSchema returns an error with the pool already in
// place, so ShutDown is still needed to close it.
errs::Error SqlDb::Init(crypto::Keys& keys, const config::DbSettings& settings) {
    logging::LogFields{"COLLECTOR", "DATABASE", {}}.Debugf("Initializing Collector DB instances.");
    const std::string& name = settings.name;
    auto [target, targetErr] = ReadTarget(keys, settings);
    if (targetErr) return targetErr;
    backend_.dialect = Dialect(target.type);
    files_.LogChunkFiles(settings.logChunkFiles);
    {
        // The server-level handle only creates the database; it is closed on every way out.
        Pool server(target.serverText, ServerLimits(target.limits));
        logging::LogFields{"COLLECTOR", "DATABASE", {}}.Debugf("Valid DB info provided.");
        const std::string create = gofmt::Sprintf(backend_.dialect.Text(kCreateDatabase), name);
        if (auto [res, err] = server.Exec(create); err) {
            return errs::New(errs::ErrInitDBFailed,
                             gofmt::Sprintf("Unable to create Database %s, %v\n", name, err), err);
        }
    }
    // A second text is needed because the server text names no database: it had to work before the
    // database existed.
    auto [dbText, dbTextErr] = ConnectionTextOf(keys, target, name);
    if (dbTextErr) return dbTextErr;
    auto pool = std::make_unique<Pool>(dbText, target.limits);
    // Creating the Pool object returns no error, so the ping is what shows whether the database
    // can be reached. The pool stays local until then, and a failed one is closed here and never
    // seen by the repositories.
    if (errs::Error err = pool->Ping()) {
        pool->Close();
        return errs::New(errs::ErrInitDBFailed,
                         gofmt::Sprintf("Error opening database [%s]. %v\n", name, err), err);
    }
    backend_.pool = std::move(pool);
    // Metrics are optional. The callbacks keep a raw pointer to the pool and may run at any later
    // time, so the pool object has to outlive them; ShutDown accordingly closes the pool but does
    // not reset it.
    if (metrics_ != nullptr) {
        metrics_->AddCallback("collector_store_connections_in_use",
                              "Connections of the SQL store's pool borrowed for a statement or transaction.",
                              metrics::Type::kGauge,
                              [pool = backend_.pool.get()] { return int64_t{pool->InUseCount()}; });
        Pool* pool = backend_.pool.get();
        metrics_->AddCallback("collector_store_connections_open",
                              "Connections of the SQL store's pool open at this moment, idle ones included.",
                              metrics::Type::kGauge, [pool] { return pool->OpenCount(); });
        metrics_->AddCallback("collector_store_connections_idle",
                              "Connections of the SQL store's pool open and not borrowed.",
                              metrics::Type::kGauge, [pool] { return pool->IdleCount(); });
        metrics_->AddCallback("collector_store_connections_max",
                              "The most connections the SQL store's pool opens at once.",
                              metrics::Type::kGauge, [pool] { return pool->MaxOpen(); });
        metrics_->AddCallback("collector_store_connection_waits_total",
                              "Statements that found every pooled connection borrowed and waited for one.",
                              metrics::Type::kCounter,
                              [pool] { return static_cast<double>(pool->WaitCount()); });
        metrics_->AddCallback(
            "collector_store_connection_wait_timeouts_total",
            "Waits for a pooled connection that ran out of time; each failed its statement.",
            metrics::Type::kCounter, [pool] { return static_cast<double>(pool->WaitTimeoutCount()); });
    }
    logging::Infof("Connected to database [%s].", name);
    if (errs::Error err = schema_.CreateSchema()) return err;
    logging::Infof("Database [%s] and associated components are initialized properly.", name);
    return {};
}

// Checks the same settings as Init but creates nothing: a missing database is a normal answer with
// databaseExists false and no error. Errors from ReadTarget come with an empty probe; later ones
// come with the type and address filled in, so the caller can still say what was tried.
errs::Result<Probe> ProbeDatabase(crypto::Keys& keys, const config::DbSettings& settings,
                                  std::chrono::seconds loginTimeout) {
    auto [target, targetErr] = ReadTarget(keys, settings);
    if (targetErr) return {{}, targetErr};
    // The caller's limit can only shorten the login timeout, and zero counts as not set. With a
    // limit of 5 seconds, the 30 of SQL Server becomes 5; with a limit of 60 it stays 30.
    if (target.limits.loginTimeout.count() == 0 || target.limits.loginTimeout > loginTimeout) {
        target.limits.loginTimeout = loginTimeout;
    }
    Probe probe{target.type, target.inputs.creds.address, false};
    {
        Pool server(target.serverText, ServerLimits(target.limits));
        auto [conn, connErr] = server.Get();
        if (connErr) return {probe, connErr};
        const Value name = std::string_view(settings.name);
        // Here the name is an ordinary value compared with a catalogue column, so it can be bound,
        // unlike in CREATE DATABASE.
        auto [count, countErr] = Pool::QueryValue(conn, Dialect(target.type).Text(kDatabaseCount),
                                                  std::span<const Value>(&name, 1));
        if (countErr) return {probe, countErr};
        // The count arrives as text. NULL or "0" means the database is absent, and any other value
        // that it exists.
        probe.databaseExists = count && *count != "0";
    }
    if (!probe.databaseExists) return {probe, {}};
    auto [dbText, dbTextErr] = ConnectionTextOf(keys, target, settings.name);
    if (dbTextErr) return {probe, dbTextErr};
    // Existence on the server does not prove that these credentials can open the database, so a
    // separate pool is opened on it with the full limits and pinged once. It is closed before the
    // result is examined, so both outcomes release it.
    Pool pool(dbText, target.limits);
    errs::Error err = pool.Ping();
    pool.Close();
    if (err) {
        return {probe, errs::New(errs::ErrInitDBFailed,
                                 gofmt::Sprintf("Error opening database [%s]. %v", settings.name, err), err)};
    }
    return {probe, {}};
}

// Does nothing if Init never published a pool. The pool object is kept after closing, so a
// non-null backend_.pool does not mean that the store is connected. A failure to close is only
// logged, as there is no result to carry it.
void SqlDb::ShutDown() {
    if (!backend_.pool) return;
    if (errs::Error err = backend_.pool->Close()) {
        logging::Errorf("Error while trying to close DB connection. Err: %v", err);
        return;
    }
    logging::Infof("Collector DB connections closed.");
}

errs::Error BadTableNameError(std::string_view name) {
    return errs::New(errs::ErrDBAccessFailed, gofmt::Sprintf("Invalid table name %q", name));
}

}  // namespace db
