#!/usr/bin/env bash
# End-to-end ingestion rate of the collector on the local stack: for each agent count N, a fresh
# collector takes RECORDS "Create" records in chunks of CHUNK posted by N agents
# (build-bench/bench/ingest_load), timed from the first post until every row is in the volume's
# table and every chunk has been read back from the aggregator topic; beside it, the raw
# array-bound insert of the same rows (measured before and after, averaged) and the collector's
# peak resident memory.
#
#   bench/load/ingest_load.sh                         # N = 1 4 16, 200,000 records, chunks of 1,000
#   CONCURRENCY=4 PERF_SECONDS=10 bench/load/ingest_load.sh
#
# Settings (environment):
#   COLLECTOR_BIN      the collector (default <repo>/build-bench/collector)
#   DRIVER_BIN         the load driver (default <repo>/build-bench/bench/ingest_load)
#   MINT_BIN           the token tool (default <repo>/build-bench/tools/mint_token)
#                      Build all three with
#                        BUILD_DIR=build-bench scripts/build -DCMAKE_BUILD_TYPE=Release
#                      This script builds nothing.
#   CONCURRENCY        agent counts, one run each (default "1 4 16"; each 1..256)
#   RECORDS, CHUNK     records a run and records a chunk (defaults 200000 and 1000)
#   COLLECTOR_THREADS  the collector's chunk workers (default 5, the service's default)
#   VOLUMES            volumes the chunks are spread over, chunk k to volume k mod VOLUMES
#                      (default 1; 1..64)
#   COLLECTOR_LOG      where the collector's log (its standard output) goes (default /dev/null);
#                      a file is truncated at each start; put it on a disk to measure as deployed
#   LOG_LEVEL          when set, the stack's stored log level (the loglevel node) for the runs,
#                      e.g. "info" to have the per-record lines written; set back to "error", the
#                      service's default, when the script ends (default: unset, left as stored)
#   TIMEOUT            bound in seconds on each wait of the driver (default 300)
#   PERF_SECONDS       when above 0, `perf record` (DWARF call graphs) samples the collector while
#                      the driver runs, for at most that many seconds, and the top symbols are
#                      printed (default 0); PERF_DIR, when set, keeps the perf.data files there
#   STACK_ENV          the local stack's settings (default <repo>/.stack/env, from scripts/stack up)
#
# Peak memory: the collector is restarted for every N, so each figure is the VmHWM of a process
# that served that run alone (start-up included), read from /proc/<pid>/status after the run.
#
# The collector runs in the stack's run directory (its certificates and wrapped product key), with
# its standard output to /dev/null so that the terminal or disk is not what is measured. Only
# 127.0.0.1 is loaded. Every wait is bounded; everything started here is stopped by PID when the
# script exits, however it exits. The stack itself is left running.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
collector_bin=${COLLECTOR_BIN:-$top/build-bench/collector}
driver_bin=${DRIVER_BIN:-$top/build-bench/bench/ingest_load}
mint_bin=${MINT_BIN:-$top/build-bench/tools/mint_token}
concurrency=${CONCURRENCY:-1 4 16}
records=${RECORDS:-200000}
chunk=${CHUNK:-1000}
collector_threads=${COLLECTOR_THREADS:-5}
timeout_s=${TIMEOUT:-300}
volumes=${VOLUMES:-1}
collector_log=${COLLECTOR_LOG:-/dev/null}
log_level=${LOG_LEVEL:-}
zk_write_bin=$top/build-bench/tools/zk_write
perf_seconds=${PERF_SECONDS:-0}
stack_env=${STACK_ENV:-$top/.stack/env}

script_name=ingest_load
# shellcheck source=bench/load/common.sh
. "$top/bench/load/common.sh"

for b in "$collector_bin" "$driver_bin" "$mint_bin"; do
    [ -x "$b" ] || die "no executable at $b (BUILD_DIR=build-bench scripts/build -DCMAKE_BUILD_TYPE=Release)"
done
collector_bin=$(realpath "$collector_bin")
driver_bin=$(realpath "$driver_bin")
mint_bin=$(realpath "$mint_bin")
command -v curl >/dev/null || die "curl is not installed (scripts/setup installs it)"
[ -f "$stack_env" ] || die "no $stack_env: start the local stack (scripts/stack up)"
for v in records chunk collector_threads timeout_s perf_seconds volumes; do
    [[ "${!v}" =~ ^[0-9]+$ ]] || die "$v must be a whole number"
done
[ "$timeout_s" -ge 1 ] && [ "$timeout_s" -le 3600 ] || die "TIMEOUT must be 1..3600"
[ "$perf_seconds" -le 120 ] || die "PERF_SECONDS must be 0..120"
if [ "$perf_seconds" -gt 0 ]; then
    command -v perf >/dev/null || die "PERF_SECONDS is set but perf is not installed"
fi

set -a
# shellcheck disable=SC1090
source "$stack_env"
set +a
[ -d "$COLLECTOR_RUN_DIR" ] || die "no run directory $COLLECTOR_RUN_DIR"

work=$(mktemp -d /tmp/ingest_load.XXXXXX)
chmod 700 "$work"
collector_pid=
perf_pid=

# Writes the stored log level, as the stack's provisioning writes nodes.
store_log_level() {
    (cd "$COLLECTOR_RUN_DIR" && timeout 60 "$zk_write_bin" /veltrano/olta/config/loglevel "$1") >/dev/null 2>&1
}

cleanup() {
    stop_pid "$perf_pid" 10
    stop_pid "$collector_pid" 30
    if [ -n "$log_level" ]; then store_log_level error || echo "$script_name: could not set the log level back" >&2; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_collector() {
    local port=$1 diag=$2 log=$3
    (
        cd "$COLLECTOR_RUN_DIR"
        export COLLECTOR_PORT=$port COLLECTOR_DIAG_PORT=$diag COLLECTOR_THREADS=$collector_threads
        # A journal of each run's own: nothing left by another start-up is replayed into this one.
        export COLLECTOR_JOURNAL_DIR=$work/journal.$port
        exec "$collector_bin" >"$collector_log" 2>>"$log"
    ) &
    collector_pid=$!
    await_health "$collector_pid" "$port" "$log"
}

# User plus system CPU time of a process in clock ticks (the command name holds no spaces here).
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# The first `lines` rows of a perf report, without call graphs or padding, long names cut.
perf_top() {
    local data=$1 lines=$2
    shift 2
    timeout 120 perf report -i "$data" -g none --stdio "$@" 2>/dev/null |
        grep -E '^ +[0-9]' | head -n "$lines" | sed -E -e 's/([[:space:]]+-)*[[:space:]]*$//' -e 's/^/    /' |
        cut -c1-160 || true
}

if [ -n "$log_level" ]; then
    [[ "$log_level" =~ ^(debug|info|warn|warning|error|fatal|panic)$ ]] || die "LOG_LEVEL must be a level name"
    [ -x "$zk_write_bin" ] || die "no $zk_write_bin (build-bench is built with the tools)"
    store_log_level "$log_level" || die "could not store the log level $log_level"
fi
echo "collector: $collector_bin (COLLECTOR_THREADS=$collector_threads, log to $collector_log${log_level:+ at $log_level}, restarted per N)"
echo "driver:    $driver_bin ($records records, chunks of $chunk, timeout $timeout_s s a wait)"
echo "stack:     $stack_env (database $DB_URI, brokers $KAFKA_URI)"
echo "cpus:      $(nproc)"

summary=()
for n in $concurrency; do
    [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] && [ "$n" -le 256 ] || die "CONCURRENCY holds '$n', not 1..256"
    echo
    echo "== N=$n"
    port=$(free_port)
    diag=$(free_port)
    while [ "$diag" = "$port" ]; do diag=$(free_port); done
    log=$work/collector-$n.stderr
    start_collector "$port" "$diag" "$log"
    idle_kb=$(status_kb "$collector_pid" VmHWM)

    # The product key is read as the service reads it: in its run directory, with its environment.
    # It reports on standard error where it found the key; that is shown only when it fails.
    (cd "$COLLECTOR_RUN_DIR" && timeout 60 "$mint_bin" --type sauth --role server --lifetime 3600) \
        >"$work/token" 2>"$work/mint.log" || {
        cat "$work/mint.log" >&2
        die "mint_token failed"
    }
    # Other work on the machine shares its cores with the run; the load average shows how much.
    echo "  load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

    if [ "$perf_seconds" -gt 0 ]; then
        # Sampling covers the driver's whole run; the collector is idle but for the posted part, so
        # its samples are that part's. Stopped when the driver ends, or after PERF_SECONDS. Stacks
        # are unwound from DWARF: the Release build keeps no frame pointers.
        perf record -q --call-graph dwarf,8192 -F 499 -p "$collector_pid" -o "$work/perf-$n.data" -- sleep "$perf_seconds" \
            >"$work/perf-$n.log" 2>&1 &
        perf_pid=$!
    fi

    out=$work/driver-$n.out
    ticks_before=$(cpu_ticks "$collector_pid")
    if ! timeout $((timeout_s * 3 + 120)) "$driver_bin" --port "$port" --token-file "$work/token" \
        --concurrency "$n" --records "$records" --chunk "$chunk" --timeout "$timeout_s" \
        --volumes "$volumes" >"$out" 2>&1; then
        cat "$out" >&2
        tail -n 20 "$log" >&2 || true
        die "the driver failed for N=$n"
    fi
    cat "$out"
    kill -0 "$collector_pid" 2>/dev/null || die "the collector exited during the run"
    peak_kb=$(status_kb "$collector_pid" VmHWM)
    cpu_s=$(awk -v a="$ticks_before" -v b="$(cpu_ticks "$collector_pid")" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.1f", (b - a) / hz }')
    rss_kb=$(status_kb "$collector_pid" VmRSS)
    printf '  collector memory         VmHWM %.0f MB (%.0f MB idle after start-up), VmRSS now %.0f MB\n' \
        "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')" "$(awk -v k="$idle_kb" 'BEGIN { print k / 1024 }')" \
        "$(awk -v k="$rss_kb" 'BEGIN { print k / 1024 }')"
    echo "  collector CPU            $cpu_s s (user + system, while the driver ran)"

    if [ -n "$perf_pid" ]; then
        kill -INT "$perf_pid" 2>/dev/null || true
        stop_pid "$perf_pid" 10
        perf_pid=
        if [ -s "$work/perf-$n.data" ]; then
            echo "  perf: by shared object (self time)"
            perf_top "$work/perf-$n.data" 8 --no-children --sort dso
            echo "  perf: top symbols (self time)"
            perf_top "$work/perf-$n.data" 25 --no-children --sort symbol
            echo "  perf: top symbols (with callees)"
            perf_top "$work/perf-$n.data" 40 --children --sort symbol
            if [ -n "${PERF_DIR:-}" ]; then
                mkdir -p "$PERF_DIR" && cp "$work/perf-$n.data" "$PERF_DIR/" &&
                    echo "  perf: data kept in $PERF_DIR/perf-$n.data"
            fi
        else
            echo "  perf: no samples ($(tail -n 1 "$work/perf-$n.log" 2>/dev/null))"
        fi
    fi

    stop_pid "$collector_pid" 30
    collector_pid=
    if grep -q 'level="error"' "$log" 2>/dev/null; then
        echo "  collector standard error:" && tail -n 5 "$log" | sed 's/^/    /'
    fi

    result=$(grep '^RESULT ' "$out") || die "no RESULT line from the driver"
    field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$result"; }
    line=$(printf 'N=%-3s end-to-end %7.0f records/s   raw insert %7.0f rows/s   ratio %.3f   peak RSS %4.0f MB   health p99 %.2f ms' \
        "$n" "$(field e2e_rps)" "$(field raw_rps)" "$(field ratio)" "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')" \
        "$(field health_p99_ms)")
    summary+=("$line")
done

echo
echo "== summary ($records records, chunks of $chunk, $volumes volume(s), COLLECTOR_THREADS=$collector_threads; targets: ratio >= 0.85 at N=4, peak RSS <= 200 MB, health p99 <= 5 ms)"
printf '%s\n' "${summary[@]}"
