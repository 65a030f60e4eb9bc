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

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "logging/logging.h"
#include "raw_insert.h"

namespace {

using benchsupport::CreateRecord;
using benchsupport::RawInserter;

constexpr int kChunk = RawInserter::kRowsPerExecute;

// One for the whole run, never destroyed, so that no benchmark pays for a connection.
benchsupport::StackStore& Stack() {
    static benchsupport::StackStore* stack = [] {
        benchsupport::DropLogLines();
        return new benchsupport::StackStore("db_bench", config::Load(config::ProcessEnv()).settings);
    }();
    return *stack;
}

db::SqlDb* Store() { return &Stack().store; }

model::FilesBulkDataJSON Chunk(const std::string& volume, int64_t first, bool incremental) {
    model::FilesBulkDataJSON c;
    c.VolID = volume;
    c.IsInc = incremental;
    for (int64_t i = 0; i < kChunk; ++i) c.Files.push_back(CreateRecord(volume, first + i, "root"));
    return c;
}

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
        // The service's path: a chunk's own records are what it forwards, with no copy.
        for (auto& chunk : chunks) {
            if (errs::Error err = store->UpsertFileInfoInPlace(chunk))
                state.SkipWithError(err.Text().c_str());
        }
    }
    state.counters["rows/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk, benchmark::Counter::kIsRate);
    store->DropFileInfoByVolumeId(db::FileTableName(volume));
}

void BM_RawArrayInsert(benchmark::State& state) {
    RawInserter raw(Stack().settings.db);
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
        const uint64_t before = store->Connections()->StatementCount();
        state.ResumeTiming();
        auto [out, err] = store->UpsertFileInfo(del);
        if (err) state.SkipWithError(err.Text().c_str());
        state.PauseTiming();
        statements = store->Connections()->StatementCount() - before;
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
        RawInserter raw(Stack().settings.db);
        if (!raw.Insert(table, volume, 0, prefill)) state.SkipWithError("prefill");
    }
    int64_t next = prefill;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<model::FilesBulkDataJSON> chunks;
        for (int c = 0; c < kChunksPerIteration; ++c, next += kChunk)
            chunks.push_back(Chunk(volume, next, true));
        state.ResumeTiming();
        // The service's path: a chunk's own records are what it forwards, with no copy.
        for (auto& chunk : chunks) {
            if (errs::Error err = store->UpsertFileInfoInPlace(chunk))
                state.SkipWithError(err.Text().c_str());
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
