#pragma once
// The database's own limit for the store's bulk writes, shared by the benchmarks that compare
// against it: the plainest fast ODBC insert (array binding, SQL_ATTR_PARAMSET_SIZE rows an
// execution) of the rows the store would write for the records made by CreateRecord.

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "crypt/crypt.h"
#include "db/db.h"
#include "lifecycle/lifecycle.h"
#include "logging/logging.h"
#include "model/records.h"
#include "support/params.h"

namespace benchsupport {

// The paired benchmarks time each side of an iteration themselves, with this clock.
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The store's benchmarks time the store, not the log's sink: lines are formatted at info level, as
// the service formats them, and dropped.
inline void DropLogLines() {
    logging::ResetForTesting();
    logging::SetOutput([](std::string_view) {});
    logging::SetLevelSource([]() -> errs::Result<logging::LevelWatch> {
        return {logging::LevelWatch{"info", nullptr}, {}};
    });
}

// The service's store opened on the stack's database, with what the entry point builds around it:
// the allocator as the service sets it, the settings it was given and a configuration tree with no
// values, so the address and credentials are the fall-backs (DB_URI, DB_USER and DB_PASS). The raw
// insert runs in the same process, so both sides share the allocator's settings.
class StackStore {
  public:
    // Exits the benchmark when the database cannot be reached.
    StackStore(const char* who, config::Settings given) : settings(std::move(given)) {
        lifecycle::FixAllocatorSettings(settings.allocator);
        if (errs::Error err = store.Init(keys, settings.db)) {
            std::fprintf(stderr, "%s: store: %s\n", who, err.Text().c_str());
            std::exit(1);
        }
    }
    StackStore(const StackStore&) = delete;
    StackStore& operator=(const StackStore&) = delete;

    const config::Settings settings;
    testsupport::FakeParams params;
    crypto::Keys keys{settings.keys, params, params.ServerKeys()};
    db::SqlDb store;
};

// A "Create" record numbered `n`, with a 36-character id unique for n below 10^11. The raw
// insert below writes exactly the row the store writes for it, so both sides move the same bytes.
inline model::FileJSON CreateRecord(const std::string& volume, int64_t n, const std::string& parent) {
    model::FileJSON f;
    f.Action = "Create";
    f.FileID = "0f6e1c2a-7b44-4c0e-9d3b-" + std::to_string(100000000000 + n);
    f.ParentID = parent;
    f.Name = "file-" + std::to_string(n) + ".dat";
    f.VolumeID = volume;
    f.RunID = 12;
    f.ScannerRunID = 3;
    f.Inode = static_cast<uint64_t>(n);
    f.Size = 4096 + n;
    f.Mode = 0644;
    f.UID = "1000";
    f.UserName = "user";
    f.GID = 1000;
    f.Type = "file";
    f.AccessTime = 1700000000;
    f.ModifiedTime = 1700000000;
    f.CTime = 1700000000;
    return f;
}

// Array-bound INSERTs of the rows the upsert would write, on a connection of its own (not the
// store's pool), with the fall-back address and credentials and the database of the settings.
class RawInserter {
  public:
    static constexpr int kRowsPerExecute = 1000;

    explicit RawInserter(const config::DbSettings& settings) {
        db::ConnectionInputs in{
            db::DatastoreType::MySQL, {settings.uri, settings.user, settings.password}, {}};
        const std::string text = db::ConnectionText(in, settings.name, "");
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        SQLSMALLINT n = 0;
        if (!SQL_SUCCEEDED(SQLDriverConnect(dbc_, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, &n,
                                            SQL_DRIVER_NOPROMPT))) {
            std::fprintf(stderr, "raw connect failed\n");
            std::exit(1);
        }
    }
    ~RawInserter() {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    RawInserter(const RawInserter&) = delete;
    RawInserter& operator=(const RawInserter&) = delete;

    // Inserts the rows of CreateRecord(volume, n, "root") for n from `first`, kRowsPerExecute
    // rows an execution; `count` is rounded up to a whole execution.
    bool Insert(const std::string& table, const std::string& volume, int64_t first, int64_t count) {
        SQLHSTMT st = nullptr;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
        const std::string sql = "INSERT INTO `" + table +
                                "` (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, "
                                "action, size, statinfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        bool ok = SQL_SUCCEEDED(SQLPrepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS));
        SQLSetStmtAttr(st, SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, 0);
        SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kRowsPerExecute)), 0);
        for (int64_t base = first; ok && base < first + count; base += kRowsPerExecute) {
            Fill(volume, base);
            BindText(st, 1, ids_, kIdWidth);
            BindText(st, 2, parents_, kIdWidth);
            BindText(st, 3, names_, kNameWidth);
            SQLBindParameter(st, 4, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, isDir_.data(), 0,
                             nullptr);
            BindText(st, 5, volumes_, kIdWidth);
            SQLBindParameter(st, 6, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, runs_.data(), 0,
                             nullptr);
            SQLBindParameter(st, 7, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, scanRuns_.data(), 0,
                             nullptr);
            BindText(st, 8, actions_, kActionWidth);
            SQLBindParameter(st, 9, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, sizes_.data(), 0,
                             nullptr);
            BindText(st, 10, stats_, kStatWidth);
            ok = SQL_SUCCEEDED(SQLExecute(st));
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return ok;
    }

  private:
    static constexpr size_t kIdWidth = 64, kNameWidth = 64, kActionWidth = 16, kStatWidth = 320;
    struct Column {
        std::vector<char> data;
        std::vector<SQLLEN> lengths;
    };
    static void Put(Column& c, size_t width, size_t row, const std::string& v) {
        c.data.resize(width * kRowsPerExecute);
        c.lengths.resize(kRowsPerExecute);
        std::memcpy(&c.data[row * width], v.data(), v.size());
        c.lengths[row] = static_cast<SQLLEN>(v.size());
    }
    static void BindText(SQLHSTMT st, SQLUSMALLINT n, Column& c, size_t width) {
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, width, 0, c.data.data(),
                         static_cast<SQLLEN>(width), c.lengths.data());
    }
    void Fill(const std::string& volume, int64_t base) {
        isDir_.assign(kRowsPerExecute, 0);
        runs_.assign(kRowsPerExecute, 12);
        scanRuns_.assign(kRowsPerExecute, 3);
        sizes_.resize(kRowsPerExecute);
        for (size_t r = 0; r < kRowsPerExecute; ++r) {
            const model::FileJSON f = CreateRecord(volume, base + static_cast<int64_t>(r), "root");
            Put(ids_, kIdWidth, r, f.FileID);
            Put(parents_, kIdWidth, r, f.ParentID);
            Put(names_, kNameWidth, r, f.Name);
            Put(volumes_, kIdWidth, r, f.VolumeID);
            Put(actions_, kActionWidth, r, f.Action);
            // The same stat text the upsert writes for this record.
            Put(stats_, kStatWidth, r,
                R"({"dev":0,"inode":)" + std::to_string(f.Inode) +
                    R"(,"num_link":0,"filemode":420,"uid":"1000","user_name":"user","gid":1000,"rdev":0,"blksize":0,"blocks":0,"fileType":"file","accessTime":1700000000,"modifiedTime":1700000000,"ctime":1700000000})");
            sizes_[r] = f.Size;
        }
    }
    SQLHENV env_ = nullptr;
    SQLHDBC dbc_ = nullptr;
    Column ids_, parents_, names_, volumes_, actions_, stats_;
    std::vector<int64_t> isDir_, runs_, scanRuns_, sizes_;
};

}  // namespace benchsupport
