// UpdateSP2 (the move of the shared "fileinfo" table into per-volume tables) against the local
// MariaDB, beside the raw array-bound insert of the same rows in the same run.
//   set -a; . .stack/env; set +a; build/bench/migrate_bench
//
//   BM_RawInsert/N   N rows into a fresh per-volume table by array-bound INSERTs of 1,000 rows
//   BM_UpdateSP2/N   UpdateSP2 of a "fileinfo" holding those N rows (filled untimed, the same way)
//   BM_GrowthBesideRaw  the four of those at 100k and 1M rows in one iteration, in the order raw
//                    100k, UpdateSP2 100k, UpdateSP2 1M, raw 1M, so that a drift of the server's
//                    speed over the iteration weighs on both sides alike; reports how much the
//                    cost of a row grows from 100k to 1M rows for each, and the one growth against
//                    the other; and the same growth for reading the pages alone, as UpdateSP2
//                    reads them (untimed for the iteration)
//
// Both work in a database of their own ("collector_bench_migrate"), dropped at the end: the
// update empties and drops tables.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "listener/migrate.h"
#include "logging/logging.h"
#include "raw_insert.h"

namespace {

using benchsupport::Clock;
using benchsupport::RawInserter;
using benchsupport::Seconds;

constexpr char kVolume[] = "bench-migrate";

config::Settings BenchSettings() {
    config::Settings s = config::Load(config::ProcessEnv()).settings;
    s.db.name = "collector_bench_migrate";
    return s;
}

benchsupport::StackStore& Stack() {
    static benchsupport::StackStore* stack = [] {
        benchsupport::DropLogLines();
        return new benchsupport::StackStore("migrate_bench", BenchSettings());
    }();
    return *stack;
}

void Exec(const std::string& sql) {
    if (auto [r, err] = Stack().store.Connections()->Exec(sql); err) {
        std::fprintf(stderr, "migrate_bench: %s: %s\n", sql.c_str(), err.Text().c_str());
        std::exit(1);
    }
}

void Fill(RawInserter& raw, const std::string& table, int64_t rows) {
    if (!raw.Insert(table, kVolume, 0, rows)) {
        std::fprintf(stderr, "migrate_bench: raw insert into %s failed\n", table.c_str());
        std::exit(1);
    }
}

void Report(benchmark::State& state, int64_t rows) {
    const double n = static_cast<double>(state.iterations() * rows);
    state.counters["rows/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["us/row"] =
        benchmark::Counter(n * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RawInsert(benchmark::State& state) {
    db::SqlDb& store = Stack().store;
    RawInserter raw(Stack().settings.db);
    const int64_t rows = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        store.Files().DropAndCreateFileInfoV2ByVolumeId(kVolume);
        state.ResumeTiming();
        Fill(raw, db::FileTableName(kVolume), rows);
    }
    Report(state, rows);
    store.Files().DropFileInfoByVolumeId(db::FileTableName(kVolume));
}

// A "fileinfo" of the earlier layout holding `rows` rows of the one volume.
void FillShared(RawInserter& raw, int64_t rows) {
    Stack().store.Schema().DropTable("fileinfo");
    Exec(
        "CREATE TABLE fileinfo (fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT NULL, "
        "filename VARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) NOT NULL, "
        "runid INT UNSIGNED NOT NULL, scannerrunid INT UNSIGNED NOT NULL, action VARCHAR(32) DEFAULT "
        "NULL, size BIGINT NOT NULL, statinfo BLOB)");
    Fill(raw, "fileinfo", rows);
}

void BM_UpdateSP2(benchmark::State& state) {
    db::SqlDb& store = Stack().store;
    RawInserter raw(Stack().settings.db);
    const int64_t rows = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        FillShared(raw, rows);
        state.ResumeTiming();
        if (errs::Error err = listener::UpdateSP2(store)) state.SkipWithError(err.Text().c_str());
    }
    Report(state, rows);
    store.Files().DropFileInfoByVolumeId(db::FileTableName(kVolume));
}

void BM_GrowthBesideRaw(benchmark::State& state) {
    db::SqlDb& store = Stack().store;
    RawInserter raw(Stack().settings.db);
    constexpr int64_t kSmall = 100000;
    constexpr int64_t kLarge = 1000000;
    // Seconds a row, by [raw, UpdateSP2, paging alone][small, large], summed over the iterations.
    double perRow[3][2] = {};
    auto timeRaw = [&](int size, int64_t rows) {
        store.Files().DropAndCreateFileInfoV2ByVolumeId(kVolume);
        const auto start = Clock::now();
        Fill(raw, db::FileTableName(kVolume), rows);
        const double took = Seconds(Clock::now() - start);
        perRow[0][size] += took / static_cast<double>(rows);
        return took;
    };
    auto timeUpdate = [&](int size, int64_t rows) {
        FillShared(raw, rows);
        store.Files().DropFileInfoByVolumeId(db::FileTableName(kVolume));
        // The pages as UpdateSP2 reads them, without writing them anywhere: the part of its cost
        // that is the service's own choice of query.
        const auto readStart = Clock::now();
        std::optional<std::string> after;
        for (;;) {
            auto [page, err] = store.Files().GetFileInfoV2After(kVolume, after);
            if (err) state.SkipWithError(err.Text().c_str());
            if (err || page.rowsRead == 0) break;
            after = page.lastFileID;
        }
        perRow[2][size] += Seconds(Clock::now() - readStart) / static_cast<double>(rows);
        const auto start = Clock::now();
        if (errs::Error err = listener::UpdateSP2(store)) state.SkipWithError(err.Text().c_str());
        const double took = Seconds(Clock::now() - start);
        perRow[1][size] += took / static_cast<double>(rows);
        return took;
    };
    for (auto _ : state) {
        double timed = timeRaw(0, kSmall);
        timed += timeUpdate(0, kSmall);
        timed += timeUpdate(1, kLarge);
        timed += timeRaw(1, kLarge);
        state.SetIterationTime(timed);
    }
    const double rawGrowth = perRow[0][1] / perRow[0][0];
    const double updateGrowth = perRow[1][1] / perRow[1][0];
    state.counters["raw 1M/100k"] = rawGrowth;
    state.counters["SP2 1M/100k"] = updateGrowth;
    state.counters["SP2 growth/raw growth"] = updateGrowth / rawGrowth;
    state.counters["SP2/raw at 1M"] = perRow[0][1] / perRow[1][1];
    state.counters["paging 1M/100k"] = perRow[2][1] / perRow[2][0];
    store.Files().DropFileInfoByVolumeId(db::FileTableName(kVolume));
}

BENCHMARK(BM_RawInsert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UpdateSP2)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_GrowthBesideRaw)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Stack().store.Connections()->Exec("DROP DATABASE IF EXISTS collector_bench_migrate");
    return 0;
}
