#pragma once
// The service's SQL store: one object per process, holding the connection pool on the service's
// database ("OLTAInsights" unless configured otherwise) and the dialect (MySQL or SQL Server) chosen at
// start-up. Its operations are those of its repositories, one for each family of tables, which
// share the pool.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "crypt/crypt.h"
#include "db/agents.h"
#include "db/common.h"
#include "db/dialect.h"
#include "db/epochs.h"
#include "db/fileinfo.h"
#include "db/odbc.h"
#include "db/scans.h"
#include "db/schema.h"
#include "errs/errs.h"
#include "metrics/metrics.h"

namespace db {

inline constexpr char kDatabaseName[] = "OLTAInsights";
// A database name as the setting allows it: 1 to 64 ASCII letters, digits and "_". The name is
// written into statement texts, so nothing else may pass.
bool ValidDatabaseName(std::string_view name);

// The driver name of a dialect: "mysql" or "mssql".
const char* DriverName(DatastoreType type);

// The session settings of every MySQL connection of the service's pool, with the statement time
// limit for MariaDB servers.
std::string MySQLSessionSetup(std::chrono::seconds statementTimeout);

// Where connection texts come from; they carry the password, so they are never logged.
struct ConnectionInputs {
    DatastoreType type = DatastoreType::MySQL;
    crypto::DBCreds creds;
    crypto::DBSecureInfo secure;
};
// The ODBC connection text of the server (empty `database`) or of one database. `extra` is the
// SQL Server extra-parameters text, appended unchanged; MySQL ignores it.
std::string ConnectionText(const ConnectionInputs& in, std::string_view database, std::string_view extra);
// The dialect of an address: SQL Server when it holds no ":".
DatastoreType DialectOf(std::string_view address);

// What a probe of the database found: the server it reached and whether the service's database
// is on it.
struct Probe {
    DatastoreType type = DatastoreType::MySQL;
    std::string address;
    bool databaseExists = false;
};
// Reads the address and credentials as SqlDb::Init does and reaches the server, then the database
// if it exists; creates and changes nothing. Each connection is given at most `loginTimeout` (the
// store's own limit when that is shorter).
errs::Result<Probe> ProbeDatabase(crypto::Keys& keys, const config::DbSettings& settings,
                                  std::chrono::seconds loginTimeout);

class SqlDb {
  public:
    // A store that Init connects; with a registry, Init also exposes its pool's connections in use
    // there (the registry must not render once the store is gone).
    SqlDb() = default;
    explicit SqlDb(metrics::Registry& metrics) : metrics_(&metrics) {}
    // A store on an already opened pool (tools and tests), and one that only builds statement texts
    // (`pool` null) for dialects that cannot run here.
    SqlDb(DatastoreType type, std::unique_ptr<Pool> pool) : backend_{Dialect(type), std::move(pool)} {}
    SqlDb(const SqlDb&) = delete;
    SqlDb& operator=(const SqlDb&) = delete;

    // Reads the address and credentials through `keys` (the tree's values, else `settings`'s), then
    // connects and creates the database and its schema.
    errs::Error Init(crypto::Keys& keys, const config::DbSettings& settings);
    void ShutDown();

    FileStore& Files() { return files_; }
    ScanStore& Scans() { return scans_; }
    AgentStore& Agents() { return agents_; }
    EpochStore& Epochs() { return epochs_; }
    SchemaStore& Schema() { return schema_; }
    const FileStore& Files() const { return files_; }
    const ScanStore& Scans() const { return scans_; }
    const AgentStore& Agents() const { return agents_; }
    const EpochStore& Epochs() const { return epochs_; }

    DatastoreType Type() const { return backend_.dialect.Type(); }
    const Dialect& SqlDialect() const { return backend_.dialect; }
    // The pool of the service's database; null until Init has connected.
    Pool* Connections() const { return backend_.pool.get(); }

  private:
    Backend backend_;
    metrics::Registry* metrics_ = nullptr;
    FileStore files_{backend_};
    AgentStore agents_{backend_};
    ScanStore scans_{backend_, agents_};
    EpochStore epochs_{backend_};
    SchemaStore schema_{backend_};
};

}  // namespace db
