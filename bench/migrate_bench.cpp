// UpdateSP2 (the move of the shared "fileinfo" table into per-volume tables) against the local
// MariaDB, beside the raw array-bound insert of the same rows in the same run.
//   set -a; . .stack/env; set +a; build/bench/migrate_bench
//
//   BM_RawInsert/N   N rows into a fresh per-volume table by array-bound INSERTs of 1,000 rows
//   BM_UpdateSP2/N   UpdateSP2 of a "fileinfo" holding those N rows (filled untimed, the same way)
//
// Both work in a database of their own ("collector_bench_migrate"), dropped at the end: the
// update empties and drops tables.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "listener/migrate.h"
#include "logging/logging.h"
#include "raw_insert.h"

namespace {

using benchsupport::RawInserter;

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
        store.DropAndCreateFileInfoV2ByVolumeId(kVolume);
        state.ResumeTiming();
        Fill(raw, db::FileTableName(kVolume), rows);
    }
    Report(state, rows);
    store.DropFileInfoByVolumeId(db::FileTableName(kVolume));
}

void BM_UpdateSP2(benchmark::State& state) {
    db::SqlDb& store = Stack().store;
    RawInserter raw(Stack().settings.db);
    const int64_t rows = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        store.DropTable("fileinfo");
        Exec(
            "CREATE TABLE fileinfo (fileid VARCHAR(36) PRIMARY KEY NOT NULL, parentid VARCHAR(36) NOT NULL, "
            "filename VARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL, volumeid VARCHAR(128) NOT NULL, "
            "runid INT UNSIGNED NOT NULL, scannerrunid INT UNSIGNED NOT NULL, action VARCHAR(32) DEFAULT "
            "NULL, size BIGINT NOT NULL, statinfo BLOB)");
        Fill(raw, "fileinfo", rows);
        state.ResumeTiming();
        if (errs::Error err = listener::UpdateSP2(store)) state.SkipWithError(err.Text().c_str());
    }
    Report(state, rows);
    store.DropFileInfoByVolumeId(db::FileTableName(kVolume));
}

BENCHMARK(BM_RawInsert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UpdateSP2)->Arg(100000)->Arg(1000000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Stack().store.Connections()->Exec("DROP DATABASE IF EXISTS collector_bench_migrate");
    return 0;
}
