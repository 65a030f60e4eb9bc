// The SQL store's write paths against the local MariaDB, beside the fastest plain ODBC bulk insert
// we could write (array binding with SQL_ATTR_PARAMSET_SIZE) as the database's own limit.
//   set -a; . .stack/env; set +a; build-bench/bench/db_bench
//
//   BM_UpsertCreate      UpsertFileInfo of chunks of 1,000 "Create" records into a fresh table
//   BM_RawArrayInsert    the same rows by array-bound INSERTs of 1,000 rows each
//   BM_UpsertBesideRaw   the two above taking turns within each iteration, each timed on its own:
//                        the server's speed drifts by a third over a minute here (its disk
//                        flushes), so their ratio is taken from work done side by side
//   BM_RecursiveDelete   one "Delete" of a directory holding 1,000 directories and 10,000 files;
//                        counts the statements issued
//   BM_UpsertAtSize/N    incremental chunks of 1,000 new records into a table already holding N rows
//   BM_UpsertAtSizesBesideEachOther
//                        the same into a table of 10k rows and one of 1M, taking turns within each
//                        iteration; the records are deleted again after each, untimed, so that
//                        both tables keep their size. Beside them, the raw insert of the same rows
//                        into each table, timed on its own: the server's own growth with the table
//
// Every benchmark works in a table of its own, made and dropped here; nothing else is touched.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "logging/logging.h"
#include "raw_insert.h"

namespace {

using benchsupport::Clock;
using benchsupport::CreateRecord;
using benchsupport::RawInserter;
using benchsupport::Seconds;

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
    Store()->Files().DropAndCreateFileInfoV2ByVolumeId(volume);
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
            if (errs::Error err = store->Files().UpsertFileInfoInPlace(chunk))
                state.SkipWithError(err.Text().c_str());
        }
    }
    state.counters["rows/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk, benchmark::Counter::kIsRate);
    store->Files().DropFileInfoByVolumeId(db::FileTableName(volume));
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
    Store()->Files().DropFileInfoByVolumeId(db::FileTableName(volume));
}

void BM_UpsertBesideRaw(benchmark::State& state) {
    db::SqlDb* store = Store();
    RawInserter raw(Stack().settings.db);
    const std::string upsertVolume = "bench-pair-upsert";
    const std::string rawVolume = "bench-pair-raw";
    std::vector<model::FilesBulkDataJSON> chunks;
    for (int c = 0; c < kChunksPerIteration; ++c)
        chunks.push_back(Chunk(upsertVolume, int64_t{c} * kChunk, false));
    Clock::duration upsertTime{};
    Clock::duration rawTime{};
    bool upsertFirst = true;
    for (auto _ : state) {
        FreshTable(upsertVolume);
        const std::string rawTable = FreshTable(rawVolume);
        Clock::duration took[2]{};
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if ((turn == 0) == upsertFirst) {
                for (auto& chunk : chunks) {
                    if (errs::Error err = store->Files().UpsertFileInfoInPlace(chunk))
                        state.SkipWithError(err.Text().c_str());
                }
                took[0] = Clock::now() - start;
            } else {
                if (!raw.Insert(rawTable, rawVolume, 0, int64_t{kChunksPerIteration} * kChunk))
                    state.SkipWithError("raw insert");
                took[1] = Clock::now() - start;
            }
        }
        upsertFirst = !upsertFirst;  // neither always gets the fresher server
        upsertTime += took[0];
        rawTime += took[1];
        state.SetIterationTime(Seconds(took[0] + took[1]));
    }
    const double rows = static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk;
    state.counters["upsert rows/s"] = rows / Seconds(upsertTime);
    state.counters["raw rows/s"] = rows / Seconds(rawTime);
    state.counters["ratio"] = Seconds(rawTime) / Seconds(upsertTime);
    store->Files().DropFileInfoByVolumeId(db::FileTableName(upsertVolume));
    store->Files().DropFileInfoByVolumeId(db::FileTableName(rawVolume));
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
            store->Files().UpsertFileInfo(part);
        }
        const uint64_t before = store->Connections()->StatementCount();
        state.ResumeTiming();
        auto [out, err] = store->Files().UpsertFileInfo(del);
        if (err) state.SkipWithError(err.Text().c_str());
        state.PauseTiming();
        statements = store->Connections()->StatementCount() - before;
        reported = out.size() - 1;
        state.ResumeTiming();
    }
    state.counters["statements"] = static_cast<double>(statements);
    state.counters["deleted"] = static_cast<double>(reported);
    store->Files().DropFileInfoByVolumeId(db::FileTableName(volume));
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
            if (errs::Error err = store->Files().UpsertFileInfoInPlace(chunk))
                state.SkipWithError(err.Text().c_str());
        }
    }
    state.counters["us/record"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    store->Files().DropFileInfoByVolumeId(table);
}

void BM_UpsertAtSizesBesideEachOther(benchmark::State& state) {
    db::SqlDb* store = Store();
    constexpr int64_t kSizes[2] = {10000, 1000000};
    std::string volumes[2];
    std::string tables[2];
    std::vector<model::FilesBulkDataJSON> chunks[2];
    constexpr int64_t kFirstNew = 2000000;  // past every prefilled record
    RawInserter raw(Stack().settings.db);
    for (int t = 0; t < 2; ++t) {
        volumes[t] = "bench-sizes-" + std::to_string(kSizes[t]);
        tables[t] = FreshTable(volumes[t]);
        if (!raw.Insert(tables[t], volumes[t], 0, kSizes[t])) state.SkipWithError("prefill");
        for (int c = 0; c < kChunksPerIteration; ++c)
            chunks[t].push_back(Chunk(volumes[t], kFirstNew + int64_t{c} * kChunk, true));
    }
    // Record ids are zero-padded numbers, so their range is a range of text.
    const db::Value range[] = {
        CreateRecord("", kFirstNew, "").FileID,
        CreateRecord("", kFirstNew + int64_t{kChunksPerIteration} * kChunk, "").FileID};
    auto removeNew = [&](int t) {
        if (auto [r, err] = store->Connections()->Exec(
                "DELETE FROM " + tables[t] + " WHERE fileid >= ? AND fileid < ?", range);
            err) {
            state.SkipWithError(err.Text().c_str());
        }
    };
    Clock::duration spent[2]{};
    Clock::duration rawSpent[2]{};
    int first = 0;
    for (auto _ : state) {
        Clock::duration took{};
        for (int turn = 0; turn < 2; ++turn) {
            const int t = (first + turn) % 2;
            const auto start = Clock::now();
            for (auto& chunk : chunks[t]) {
                if (errs::Error err = store->Files().UpsertFileInfoInPlace(chunk))
                    state.SkipWithError(err.Text().c_str());
            }
            const auto d = Clock::now() - start;
            spent[t] += d;
            took += d;
            removeNew(t);
        }
        for (int turn = 0; turn < 2; ++turn) {
            const int t = (first + turn) % 2;
            const auto start = Clock::now();
            if (!raw.Insert(tables[t], volumes[t], kFirstNew, int64_t{kChunksPerIteration} * kChunk))
                state.SkipWithError("raw insert");
            const auto d = Clock::now() - start;
            rawSpent[t] += d;
            took += d;
            removeNew(t);
        }
        first = 1 - first;
        state.SetIterationTime(Seconds(took));
    }
    const double records = static_cast<double>(state.iterations()) * kChunksPerIteration * kChunk;
    const auto us = [&](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / records;
    };
    state.counters["us/record 10k"] = us(spent[0]);
    state.counters["us/record 1M"] = us(spent[1]);
    state.counters["1M/10k"] = us(spent[1]) / us(spent[0]);
    state.counters["raw 1M/10k"] = us(rawSpent[1]) / us(rawSpent[0]);
    state.counters["raw us/record 10k"] = us(rawSpent[0]);
    state.counters["raw us/record 1M"] = us(rawSpent[1]);
    for (const auto& table : tables) store->Files().DropFileInfoByVolumeId(table);
}

BENCHMARK(BM_UpsertCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RawArrayInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_UpsertBesideRaw)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(6);
BENCHMARK(BM_RecursiveDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UpsertAtSize)
    ->Arg(10000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
// One iteration's ratio ranges from 0.7 to 1.7 here (the server's background flushing lands in one
// turn or the other), so a run takes enough of them for its ratio to be the table's, not its luck;
// a fixed count also fills the tables once instead of once per trial run.
BENCHMARK(BM_UpsertAtSizesBesideEachOther)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
