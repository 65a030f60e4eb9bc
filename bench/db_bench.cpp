// The SQL store's write paths against the local MariaDB, beside the fastest plain ODBC bulk insert
// we could write (array binding with SQL_ATTR_PARAMSET_SIZE) as the database's own limit.
//   set -a; . .stack/env; set +a; build-bench/bench/db_bench
//
//   BM_UpsertCreate      UpsertFileInfo of chunks of 1,000 "Create" records into a fresh table
//   BM_RawArrayInsert    the same rows by array-bound INSERTs of 1,000 rows each
//   BM_RecursiveDelete   one "Delete" of a directory holding 1,000 directories and 10,000 files;
//                        counts the statements issued
//   BM_UpsertAtSize/N    incremental chunks of 1,000 new records into a table already holding N rows
//
// Every benchmark works in a table of its own, made and dropped here; nothing else is touched.

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypt/crypt.h"
#include "db/db.h"
#include "logging/logging.h"

namespace {

constexpr int kChunk = 1000;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

db::SqlDb* Store() {
    static db::SqlDb* store = [] {
        logging::ResetForTesting();
        logging::SetOutputForTesting([](std::string_view) {});
        logging::SetLevelSource([]() -> errs::Result<logging::LevelWatch> {
            return {logging::LevelWatch{"info", nullptr}, {}};
        });
        crypto::SetConfigSourceForTesting(crypto::ConfigSource{
            [](std::string_view) -> errs::Result<std::string> {
                return {"", {}};
            },
            [](std::string_view, std::string_view) -> errs::Error { return {}; }, nullptr});
        db::SqlDb& s = db::Instance();
        if (errs::Error err = s.Init()) {
            std::fprintf(stderr, "store: %s\n", err.Text().c_str());
            std::exit(1);
        }
        return &s;
    }();
    return store;
}

model::FileJSON CreateRecord(const std::string& volume, int64_t n, const std::string& parent) {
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

model::FilesBulkDataJSON Chunk(const std::string& volume, int64_t first, bool incremental) {
    model::FilesBulkDataJSON c;
    c.VolID = volume;
    c.IsInc = incremental;
    for (int64_t i = 0; i < kChunk; ++i) c.Files.push_back(CreateRecord(volume, first + i, "root"));
    return c;
}

// Array-bound INSERTs of the rows the upsert would write, on a connection of its own.
class RawInserter {
  public:
    RawInserter() {
        db::ConnectionInputs in{
            db::DatastoreType::MySQL, {Env("DB_URI"), Env("DB_USER"), Env("DB_PASS")}, {}};
        const std::string text = db::ConnectionText(in, db::kDatabaseName, "");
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

    // Inserts `count` rows numbered from `first`, kChunk rows per statement.
    bool Insert(const std::string& table, const std::string& volume, int64_t first, int64_t count) {
        SQLHSTMT st = nullptr;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
        const std::string sql = "INSERT INTO `" + table +
                                "` (fileid, parentid, filename, isdirectory, volumeid, runid, scannerrunid, "
                                "action, size, statinfo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        bool ok = SQL_SUCCEEDED(SQLPrepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS));
        SQLSetStmtAttr(st, SQL_ATTR_PARAM_BIND_TYPE, SQL_PARAM_BIND_BY_COLUMN, 0);
        SQLSetStmtAttr(st, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kChunk)),
                       0);
        for (int64_t base = first; ok && base < first + count; base += kChunk) {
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
        c.data.resize(width * kChunk);
        c.lengths.resize(kChunk);
        std::memcpy(&c.data[row * width], v.data(), v.size());
        c.lengths[row] = static_cast<SQLLEN>(v.size());
    }
    static void BindText(SQLHSTMT st, SQLUSMALLINT n, Column& c, size_t width) {
        SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, width, 0, c.data.data(),
                         static_cast<SQLLEN>(width), c.lengths.data());
    }
    void Fill(const std::string& volume, int64_t base) {
        isDir_.assign(kChunk, 0);
        runs_.assign(kChunk, 12);
        scanRuns_.assign(kChunk, 3);
        sizes_.resize(kChunk);
        for (size_t r = 0; r < kChunk; ++r) {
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

// A fresh table for a benchmark.
std::string FreshTable(const std::string& volume) {
    Store()->DropAndCreateFileInfoV2ByVolumeId(volume);
    return db::FileTableName(volume);
}

constexpr int kChunksPerIteration = 10;

void BM_UpsertCreate(benchmark::State& state) {
    db::SqlDb* store = Store();
    const std::string volume = "bench-upsert";
    std::vector<model::FilesBulkDataJSON> chunks;
    for (int c = 0; c < kChunksPerIteration; ++c) chunks.push_back(Chunk(volume, int64_t{c} * kChunk, false));
    for (auto _ : state) {
        state.PauseTiming();
        FreshTable(volume);
        state.ResumeTiming();
        for (const auto& chunk : chunks) {
            if (auto [out, err] = store->UpsertFileInfo(chunk); err) state.SkipWithError(err.Text().c_str());
        }
    }
    state.counters["rows/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk, benchmark::Counter::kIsRate);
    store->DropFileInfoByVolumeId(db::FileTableName(volume));
}

void BM_RawArrayInsert(benchmark::State& state) {
    Store();
    RawInserter raw;
    const std::string volume = "bench-raw";
    for (auto _ : state) {
        state.PauseTiming();
        const std::string table = FreshTable(volume);
        state.ResumeTiming();
        if (!raw.Insert(table, volume, 0, int64_t{kChunksPerIteration} * kChunk))
            state.SkipWithError("raw insert");
    }
    state.counters["rows/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk, benchmark::Counter::kIsRate);
    Store()->DropFileInfoByVolumeId(db::FileTableName(volume));
}

void BM_RecursiveDelete(benchmark::State& state) {
    db::SqlDb* store = Store();
    const std::string volume = "bench-rdelete";
    constexpr int kDirs = 1000;
    constexpr int kFilesPerDir = 10;
    // Directory i sits in directory (i - 1) / 10: a tree ten wide, directory 0 at its top.
    model::FilesBulkDataJSON tree;
    tree.VolID = volume;
    for (int i = 0; i < kDirs; ++i) {
        model::FileJSON d = CreateRecord(volume, i, i == 0 ? "top" : "d" + std::to_string((i - 1) / 10));
        d.FileID = "d" + std::to_string(i);
        d.Name = "dir" + std::to_string(i);
        d.IsDir = true;
        tree.Files.push_back(d);
        for (int f = 0; f < kFilesPerDir; ++f) {
            tree.Files.push_back(CreateRecord(volume, kDirs + i * kFilesPerDir + f, d.FileID));
        }
    }
    model::FilesBulkDataJSON del;
    del.VolID = volume;
    model::FileJSON d;
    d.Action = "Delete";
    d.OldParentID = "top";
    d.OldName = "dir0";
    del.Files.push_back(d);
    uint64_t statements = 0;
    size_t reported = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshTable(volume);
        for (size_t start = 0; start < tree.Files.size(); start += kChunk) {
            model::FilesBulkDataJSON part;
            part.VolID = volume;
            const size_t end = std::min(tree.Files.size(), start + kChunk);
            part.Files.assign(tree.Files.begin() + static_cast<std::ptrdiff_t>(start),
                              tree.Files.begin() + static_cast<std::ptrdiff_t>(end));
            store->UpsertFileInfo(part);
        }
        const uint64_t before = store->db->StatementCount();
        state.ResumeTiming();
        auto [out, err] = store->UpsertFileInfo(del);
        if (err) state.SkipWithError(err.Text().c_str());
        state.PauseTiming();
        statements = store->db->StatementCount() - before;
        reported = out.size() - 1;
        state.ResumeTiming();
    }
    state.counters["statements"] = static_cast<double>(statements);
    state.counters["deleted"] = static_cast<double>(reported);
    store->DropFileInfoByVolumeId(db::FileTableName(volume));
}

void BM_UpsertAtSize(benchmark::State& state) {
    db::SqlDb* store = Store();
    const int64_t prefill = state.range(0);
    const std::string volume = "bench-size-" + std::to_string(prefill);
    const std::string table = FreshTable(volume);
    {
        RawInserter raw;
        if (!raw.Insert(table, volume, 0, prefill)) state.SkipWithError("prefill");
    }
    int64_t next = prefill;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<model::FilesBulkDataJSON> chunks;
        for (int c = 0; c < kChunksPerIteration; ++c, next += kChunk)
            chunks.push_back(Chunk(volume, next, true));
        state.ResumeTiming();
        for (const auto& chunk : chunks) {
            if (auto [out, err] = store->UpsertFileInfo(chunk); err) state.SkipWithError(err.Text().c_str());
        }
    }
    state.counters["us/record"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    store->DropFileInfoByVolumeId(table);
}

BENCHMARK(BM_UpsertCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawArrayInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RecursiveDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UpsertAtSize)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
