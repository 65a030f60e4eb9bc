#pragma once
// The service's SQL store: one object per process, holding the connection pool on the service's
// database ("OLTAInsights" unless configured otherwise) and the dialect (MySQL or SQL Server) chosen at
// start-up. Every store operation is a method of it.

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "crypt/crypt.h"
#include "db/odbc.h"
#include "errs/errs.h"
#include "metrics/metrics.h"
#include "model/records.h"
#include "timeutil/timeutil.h"

namespace db {

enum class DatastoreType { MySQL = 0, MSSQL = 1 };

class SqlDb;

// A chunk made ready to be applied to its volume's table: a chunk that looks nothing up by name has
// its rows built and laid out for the driver. It refers to the chunk, which must stay as it is
// until the upsert is applied, once; one that is never applied writes nothing.
class PreparedUpsert {
  public:
    PreparedUpsert();
    PreparedUpsert(PreparedUpsert&&) noexcept;
    PreparedUpsert& operator=(PreparedUpsert&&) noexcept;
    ~PreparedUpsert();

  private:
    friend class SqlDb;
    struct State;
    explicit PreparedUpsert(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

inline constexpr char kDatabaseName[] = "OLTAInsights";
// A database name as the setting allows it: 1 to 64 ASCII letters, digits and "_". The name is
// written into statement texts, so nothing else may pass.
bool ValidDatabaseName(std::string_view name);

// The driver name of a dialect: "mysql" or "mssql".
const char* DriverName(DatastoreType type);

// A timestamp read from a nullable DATETIME column.
struct NullTime {
    timeutil::Time Time;
    bool Valid = false;

    // A value as the driver hands it over: bytes, a timestamp, or something else (NULL included).
    using Source = std::variant<std::nullptr_t, std::string, timeutil::Time, int64_t>;
    errs::Error Scan(const Source& value);
};

// Table names that are not fixed names of the schema: non-empty, ASCII letters, digits and "_".
bool ValidTableName(std::string_view name);
// The session settings of every MySQL connection of the service's pool, with the statement time
// limit for MariaDB servers.
std::string MySQLSessionSetup(std::chrono::seconds statementTimeout);
// The name as a quoted identifier of the dialect; only for names that pass ValidTableName.
std::string QuoteName(DatastoreType type, std::string_view name);
// The refusal of a name that breaks the rule above; no statement has run.
errs::Error BadTableNameError(std::string_view name);
// The file table of a volume: "v2_vol_" and the volume id without "-".
std::string FileTableName(std::string_view volumeID);
// The longest table name the dialect takes.
size_t MaxTableNameLength(DatastoreType type);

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

// Where a chunk the pipeline applies comes from.
struct ChunkOrigin {
    uint64_t journalID = 0;
    std::string digest;  // hex SHA-256 of the journaled bytes, which tells a reused journal id
    // Set by the upsert: the chunk had been applied before and was not applied again.
    bool appliedBefore = false;
};

class SqlDb {
  public:
    // A statement with its arguments, as built for one call.
    struct Statement {
        std::string sql;
        std::vector<Value> args;
    };
    // A store that Init connects; with a registry, Init also exposes its pool's connections in use
    // there (the registry must not render once the store is gone).
    SqlDb() = default;
    explicit SqlDb(metrics::Registry& metrics) : metrics_(&metrics) {}
    // A store on an already opened pool (tools and tests), and one that only builds statement texts
    // (`pool` null) for dialects that cannot run here.
    SqlDb(DatastoreType type, std::unique_ptr<Pool> pool) : dbType(type), db(std::move(pool)) {}
    SqlDb(const SqlDb&) = delete;
    SqlDb& operator=(const SqlDb&) = delete;

    // Reads the address and credentials through `keys` (the tree's values, else `settings`'s), then
    // connects and creates the database and its schema.
    errs::Error Init(crypto::Keys& keys, const config::DbSettings& settings);
    void ShutDown();

    // Runs one INSERT and returns the id it generated.
    errs::Result<int64_t> InsertWrapperQuery(const std::string& query, std::vector<Value> args);
    // Whether a table of that name exists in the service's database.
    errs::Result<bool> TableExists(std::string_view name);
    errs::Error DropTable(std::string_view name);
    errs::Error TruncateTable(std::string_view name);
    errs::Error RenameV1Table(std::string_view oldName, std::string_view newName);

    // Per-volume file tables.
    // `again`: an earlier attempt at the same chunk may have reached the table (a chunk run again
    // after a crash or a failure), so its rows replace any already there, as an incremental chunk's
    // always do; a full scan's rows are otherwise plain inserts, and a second one would be refused.
    // Gives the records received followed by one "Delete" record per row removed, or, on failure,
    // the records received.
    errs::Result<std::vector<model::FileJSON>> UpsertFileInfo(const model::FilesBulkDataJSON& chunk,
                                                              bool again = false);
    // The same without copying the chunk: the "Delete" records are added to its own.
    //
    // With `origin`, the transaction that applies the chunk also records it in "appliedchunks"
    // with the ids it removed; a chunk met `again` that is found there is not applied a second
    // time, and the "Delete" records of its first application are added instead.
    errs::Error UpsertFileInfoInPlace(model::FilesBulkDataJSON& chunk, bool again = false,
                                      ChunkOrigin* origin = nullptr);
    // The two halves of that, for a caller that applies a volume's chunks in turn: the first
    // touches no table, so it may overlap the chunk ahead; the second is the chunk's transaction.
    // A table name the rule refuses fails the first.
    errs::Result<PreparedUpsert> PrepareUpsert(model::FilesBulkDataJSON& chunk, bool again = false);
    errs::Error ApplyUpsert(PreparedUpsert& prepared, ChunkOrigin* origin = nullptr);
    // The statements that record an applied chunk (for tests of the SQL Server texts).
    std::vector<Statement> AppliedChunkRecord(const ChunkOrigin& origin,
                                              const model::FilesBulkDataJSON& chunk,
                                              const std::vector<std::string>& removed) const;
    // Drops the records of chunks below a journal id that were applied before a time (Unix
    // seconds): chunks that can no longer be met again.
    errs::Error ForgetAppliedChunks(uint64_t belowJournalID, int64_t appliedBefore);
    // What identifies the chunks applied since a time, to know them when an agent sends one again.
    struct AppliedChunkKey {
        uint64_t journalID = 0;
        std::string volumeID;
        uint32_t runID = 0;
        int64_t chunkNo = 0;
        std::string digest;
        int64_t appliedAt = 0;
    };
    // Oldest first; a reset of a volume's table has chunk number -1.
    errs::Result<std::vector<AppliedChunkKey>> AppliedChunkKeys(int64_t since);
    errs::Error InsertFileInfoByVolume(const std::vector<model::FileInfoJSON>& rows);
    errs::Error DropAndCreateFileInfoV2ByVolumeId(std::string_view volumeID);
    // A full scan's reset of the volume's table as the pipeline runs it: with `origin` it is
    // recorded once done, and one met `again` that is recorded is not run a second time (the
    // chunks after it may have been applied already).
    errs::Error ResetFileTable(std::string_view volumeID, ChunkOrigin* origin = nullptr, bool again = false);
    errs::Error DropFileInfoByVolumeId(std::string_view table);
    errs::Error CreateFileInfoTableByVolumeId(std::string_view table);

    // Reads for the upgrade migrations.
    struct FileInfoV1Page {
        model::FilesBulkDataJSON data;
        uint64_t lastInode = 0;
        // Rows the server returned, decoded or not: the page is empty only when this is 0.
        size_t rowsRead = 0;
        size_t unreadable = 0;
    };
    // Up to about 1000 rows after `afterInode` (none: from the first row, inode 0 included). A
    // page never ends inside a group of rows sharing an inode (hard links), so continuing after
    // its last inode loses none; a group larger than a page comes whole.
    errs::Result<FileInfoV1Page> GetFileInfoV1(std::string_view table, std::optional<uint64_t> afterInode);
    errs::Result<std::vector<model::FileInfoJSON>> GetFileInfoV2(std::string_view volumeID, int64_t page);
    struct FileInfoV2Page {
        std::vector<model::FileInfoJSON> rows;
        std::string lastFileID;
        size_t rowsRead = 0;
        size_t unreadable = 0;
    };
    // Up to 1000 rows of the volume in "fileinfo" with a file id after `afterFileID` (none: from
    // the first), by key: the cost of a page does not grow with the pages before it.
    errs::Result<FileInfoV2Page> GetFileInfoV2After(std::string_view volumeID,
                                                    const std::optional<std::string>& afterFileID);
    // The volumes of "fileinfo" itself, by id.
    errs::Result<std::vector<std::string>> GetFileInfoV2Volumes();
    errs::Result<std::vector<std::string>> GetAllVolumes();

    // The upgrade's record of the steps it has finished, kept in the table "migrationprogress"
    // until the upgrade is complete, so that a start after a failure resumes.
    errs::Result<std::vector<std::string>> GetMigrationSteps();
    errs::Error AddMigrationStep(std::string_view step);
    // The rows of a table, or of one volume's rows in it; for progress reports.
    errs::Result<int64_t> CountRows(std::string_view table, std::optional<std::string> volumeID = {});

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
    // Whether the volume's file table can exist: a non-empty id whose table name passes the name
    // rule and fits the dialect's identifiers.
    errs::Error CheckFileTableName(std::string_view volumeID) const;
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

    // A volume's epoch pair, the checkpoint its agent gets back; no row gives two empty texts.
    errs::Result<model::EpochInfo> GetEpoch(std::string_view volumeID);
    // Creates or overwrites the pair in one statement, so that two first sets of a volume at once
    // both succeed. A text longer than the column is refused before the statement.
    errs::Error UpdateEpochInfo(std::string_view active, std::string_view inactive,
                                std::string_view volumeID);
    errs::Error DeleteEpochByVolume(std::string_view volumeID);
    // Scan-status rows, one per volume and run.
    errs::Error AddVolumeScanSummary(const model::VolumeScanStatus& status, uint32_t resid);
    errs::Error UpdateVolumeScanSummary(const model::VolumeScanStatus& status);
    // The bulk update of a run's rows; an update without a flag set changes nothing and runs no
    // statement.
    errs::Error UpdateVolumeScanSummaryWithParams(const model::ScannerRunUpdate& update,
                                                  const std::vector<std::string>& statuses);
    static Statement VolumeScanSummaryUpdate(const model::ScannerRunUpdate& update,
                                             const std::vector<std::string>& statuses);
    // The dialect's upsert of an epoch pair (for tests of the SQL Server text).
    std::string EpochUpsertStatement() const;

    // The agent table. AddAgent answers model::ErrAgentAlreadyRegistered, with the stored ID, for
    // an agent whose FDN and host are both known already.
    errs::Result<model::ServerMetadataJSON> AddAgent(model::ServerMetadataJSON agent);
    errs::Result<model::ServerMetadataJSON> GetAgentByResId(uint32_t resid);
    // No row: 0 and ErrNoRows(), not logged.
    errs::Result<uint32_t> GetAgentIdByName(std::string_view name);
    errs::Result<uint32_t> GetResIdByHost(std::string_view host);
    errs::Result<uint32_t> GetResIdByPhysicalHost(std::string_view host);
    // No row: empty text and no error.
    errs::Result<std::string> GetHostFromName(std::string_view name);
    errs::Result<std::vector<std::string>> GetAgentFdnIsEmpty();
    errs::Error UpdateAgentFDN(std::string_view fdn, std::string_view name);
    errs::Error DeleteAllHostsIfEmptry();
    // Rows whose schedule does not decode are left out (and logged) rather than failing the call,
    // so that one bad row cannot stop the scheduler from being built.
    errs::Result<std::vector<model::ServerMetadataJSON>> GetAllResAndSchedule();
    errs::Error UpdateAgentScheduleById(uint32_t resid, const schedule::ScheduleT& sched,
                                        const timeutil::Time& nextRun, const timeutil::Time& nextStop);

    // The dialect's pieces of the agent statements, built without a pool (for tests of the SQL
    // Server texts): the insert that also yields the new resid, and a DATETIME value as bound.
    std::string AgentInsertStatement() const;
    Value DateTimeValue(const timeutil::Time& t) const;

    DatastoreType Type() const { return dbType; }
    // The pool of the service's database; null until Init has connected.
    Pool* Connections() const { return db.get(); }

    // The statements of one bulk insert or delete, cut to the dialect's limits. On MySQL a batch
    // is one array-bound execution of a one-row statement (`arrayColumns` values a row), which
    // MariaDB's driver runs several times faster than one statement of many rows.
    struct Batch {
        std::string sql;
        std::vector<Value> args;
        size_t arrayColumns = 0;
    };
    std::vector<Batch> BulkInsertBatches(std::string_view table, std::vector<Value> values) const;
    std::vector<Batch> BulkDeleteBatches(std::string_view table, const std::vector<std::string>& ids) const;

    // The resids of the agents whose host is not in `hosts`, in the order the server returns them.
    errs::Result<std::vector<uint32_t>> GetUnconfiguredResID(const std::vector<std::string>& hosts);
    // Its statements: one without a host list, else one per batch of hosts within the dialect's
    // parameter limit; an agent is unconfigured when every batch returns it.
    std::vector<Batch> UnconfiguredResIDStatements(const std::vector<std::string>& hosts) const;

  private:
    // A prepared chunk gives its bind buffers back.
    friend struct PreparedUpsert::State;
    errs::Error CreateSchema();
    // Gives the fixed tables of an older database the character set new ones are made with.
    errs::Error ConvertToUtf8mb4();
    // The ids a chunk removed when it was applied, if the record of `origin` says it was.
    errs::Result<std::optional<std::vector<std::string>>> AppliedBefore(PooledConnection& conn,
                                                                        const ChunkOrigin& origin);
    static Statement VolumeScanSummaryInsert(const model::VolumeScanStatus& status, uint32_t resid);
    errs::Result<int64_t> InsertWithID(PooledConnection& conn, const std::string& query,
                                       std::span<const Value> args) const;
    // Resetting a volume's file table and applying a chunk to it exclude each other, so that a
    // full scan's reset never lands in the middle of a chunk. Striped by table name: a collision
    // only makes a reset wait for another volume's chunk.
    std::shared_mutex& VolumeLock(std::string_view table) const;
    mutable std::array<std::shared_mutex, 64> volumeLocks_;

    DatastoreType dbType = DatastoreType::MySQL;
    std::unique_ptr<Pool> db;
    metrics::Registry* metrics_ = nullptr;
    // Runs the batches in order; an array batch whose rows are in `laidOut` (by its place) runs
    // those instead of its values.
    errs::Error RunBatches(const std::vector<Batch>& batches, std::span<const ArrayRows> laidOut = {});

    // The bind buffers of chunks laid out before their turn, kept for later chunks: one set for
    // each chunk that is being applied. A chunk laid out in fresh memory costs more than the
    // layout itself.
    std::vector<ArrayRows> TakeSpareRows();
    void KeepSpareRows(std::vector<ArrayRows> rows);
    std::mutex spareRowsMu_;
    std::vector<std::vector<ArrayRows>> spareRows_;
};

// The store's "no row" condition, one value so that callers can recognise it by identity.
const errs::Error& ErrNoRows();

// A column's text as a number: the whole text must be one, in range of `T`; NULL is not.
template <class T>
bool ColumnNumber(const std::optional<std::string>& text, T& out) {
    if (!text) return false;
    const auto r = std::from_chars(text->data(), text->data() + text->size(), out);
    return r.ec == std::errc() && r.ptr == text->data() + text->size();
}

// Characters of a text as a column counts them: code points on MySQL, UTF-16 units on SQL Server.
// The text must be valid UTF-8.
size_t ColumnChars(DatastoreType type, std::string_view text);
// The longest start of a text that a column of `chars` characters holds, cut between characters.
std::string CutToColumn(DatastoreType type, std::string_view text, size_t chars);

// The fixed schema of a dialect, in creation order (for tests of the SQL Server texts).
std::vector<std::string> SchemaStatements(DatastoreType type);

}  // namespace db
