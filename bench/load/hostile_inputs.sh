#!/usr/bin/env bash
# Peak memory of the collector under the requests that once ended it or made it take gigabytes:
# header fields and trailers longer than the header container holds, a body over the limit, 12 MB
# and 48 MB chunks of empty records, and one record too large to forward. Each run starts a fresh
# collector, reads its VmHWM after start-up (the reference), sends every input once over loopback,
# checks each answer and that the health route still answers, and reads VmHWM again.
#
#   bench/load/hostile_inputs.sh            # 5 runs
#
# Settings (environment):
#   COLLECTOR_BIN   the collector (default <repo>/build-bench/collector)
#   MINT_BIN        the token tool (default <repo>/build-bench/tools/mint_token)
#                   Build both with  BUILD_DIR=build-bench scripts/build -DCMAKE_BUILD_TYPE=Release
#   RUNS            runs, each with a fresh collector (default 5, 1..20)
#   STACK_ENV       the local stack's settings (default <repo>/.stack/env)
#
# Only 127.0.0.1 is sent to; every request has a timeout; the collector is stopped by PID on exit.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
collector_bin=${COLLECTOR_BIN:-$top/build-bench/collector}
mint_bin=${MINT_BIN:-$top/build-bench/tools/mint_token}
runs=${RUNS:-5}
stack_env=${STACK_ENV:-$top/.stack/env}
health=/api/v2/collector/isalive

script_name=hostile_inputs
# shellcheck source=bench/load/common.sh
. "$top/bench/load/common.sh"

for b in "$collector_bin" "$mint_bin"; do
    [ -x "$b" ] || die "no executable at $b (BUILD_DIR=build-bench scripts/build -DCMAKE_BUILD_TYPE=Release)"
done
collector_bin=$(realpath "$collector_bin")
mint_bin=$(realpath "$mint_bin")
[[ "$runs" =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] && [ "$runs" -le 20 ] || die "RUNS must be 1..20"
[ -f "$stack_env" ] || die "no $stack_env: start the local stack (scripts/stack up)"
set -a
# shellcheck disable=SC1090
source "$stack_env"
set +a

work=$(mktemp -d /tmp/hostile_inputs.XXXXXX)
collector_pid=
cleanup() {
    stop_pid "$collector_pid" 30
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

token=$(cd "$COLLECTOR_RUN_DIR" && "$mint_bin" --type sauth --role server --lifetime 3600 2>/dev/null)
[ -n "$token" ] || die "could not mint a token"

# Sends each input on a connection of its own and prints "name status" lines; exits non-zero when
# an answer is not the one expected or the health route stops answering.
cat >"$work/send.py" <<'PY'
import socket, sys
port, token, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def hwm_kb():
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

def reset_hwm():
    # Writing 5 to clear_refs starts the peak resident size over from the current one.
    with open("/proc/%s/clear_refs" % pid, "w") as f:
        f.write("5")

def exchange(request, chunks=()):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        s.sendall(request)
        for c in chunks:
            s.sendall(c)
        data = b""
        while b"\r\n" not in data:
            more = s.recv(65536)
            if not more:
                break
            data += more
        return data.split(b"\r\n", 1)[0].decode(errors="replace")
    except (BrokenPipeError, ConnectionResetError):
        # Refused before the whole body went out: the answer may still be waiting.
        try:
            return s.recv(65536).split(b"\r\n", 1)[0].decode(errors="replace")
        except OSError:
            return "connection reset"
    finally:
        s.close()

def empty_records(n):
    head = b'{"volumeID":"hostile","files":['
    body = head + b",".join([b"{}"] * n) + b"]}"
    return body

health = b"POST /api/v2/collector/isalive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
chunk = (b"POST /api/v2/collector/detaileddata HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer "
         + token.encode() + b"\r\n")
big = b"a" * 70000
cases = [
    ("header value of 70,000 bytes", health + b"X-Big: " + big + b"\r\n\r\n", (), "431"),
    ("authorization of 800 KB", health + b"Authorization: " + b"a" * 800000 + b"\r\n\r\n", (), "431"),
    ("trailer of 70,000 bytes", health + b"Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + big + b"\r\n\r\n", (), "431"),
    ("body over the limit", health + b"Content-Length: 67108865\r\n\r\n", (), "413"),
]
for name, records in (("12 MB of empty records", 4000000), ("48 MB of empty records", 16000000)):
    body = empty_records(records)
    cases.append((name, chunk + b"Content-Length: %d\r\n\r\n" % len(body), (body,), "413"))
    del body
name_len = 40 * 1024 * 1024
record = (b'{"volumeID":"hostile","files":[{"fileid":"f","fileName":"', b'"}]}')
cases.append(("one record of 40 MB", chunk + b"Content-Length: %d\r\n\r\n" % (len(record[0]) + name_len + len(record[1])),
              (record[0], b"n" * name_len, record[1]), "413"))
failed = False
for name, request, chunks, want in cases:
    reset_hwm()
    line = exchange(request, chunks)
    peak = hwm_kb()
    alive = exchange(health + b"\r\n")
    ok = line.split(" ")[1:2] == [want] and alive.startswith("HTTP/1.1 200")
    failed |= not ok
    print("  %-30s %-40s peak %4d MB  health: %s" % (name, line, peak // 1024, alive))
sys.exit(1 if failed else 0)
PY

printf 'run  VmHWM after start-up  VmHWM after the inputs  ratio\n'
ratios=()
peaks=()
for run in $(seq "$runs"); do
    port=$(free_port)
    diag=$(free_port)
    log="$work/collector.$run.log"
    (
        cd "$COLLECTOR_RUN_DIR"
        export COLLECTOR_PORT=$port COLLECTOR_DIAG_PORT=$diag COLLECTOR_JOURNAL_DIR=$work/journal.$run
        exec "$collector_bin" >/dev/null 2>>"$log"
    ) &
    collector_pid=$!
    for _ in $(seq 600); do
        kill -0 "$collector_pid" 2>/dev/null || die "the collector exited during start-up"
        [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port$health")" = 200 ] && break
        sleep 0.1
    done
    idle_kb=$(status_kb "$collector_pid" VmHWM)
    python3 "$work/send.py" "$port" "$token" "$collector_pid" >"$work/answers.$run" || {
        cat "$work/answers.$run" >&2
        die "run $run: an input was not answered as expected"
    }
    cat "$work/answers.$run" >>"$work/answers"
    # The peak of the whole run: the largest of the per-input peaks (each input's peak is measured
    # from the resident size it started with).
    peak_kb=$(awk '{ for (i = 1; i < NF; i++) if ($(i + 1) == "MB" && $i ~ /^[0-9]+$/ && $(i - 1) == "peak") print $i * 1024 }' \
        "$work/answers.$run" | sort -g | tail -1)
    stop_pid "$collector_pid" 30
    collector_pid=
    ratio=$(awk -v a="$peak_kb" -v b="$idle_kb" 'BEGIN { printf "%.2f", a / b }')
    awk -v r="$run" -v i="$idle_kb" -v p="$peak_kb" -v q="$ratio" \
        'BEGIN { printf "%3d  %17.0f MB  %20.0f MB  %5s\n", r, i / 1024, p / 1024, q }'
    ratios+=("$ratio")
    peaks+=("$peak_kb")
done
# Median and range of a list of numbers: "median min max".
summary() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)], a[1], a[NR] }'; }
read -r pm plo phi <<<"$(summary "${peaks[@]}")"
read -r rm rlo rhi <<<"$(summary "${ratios[@]}")"
awk -v m="$pm" -v lo="$plo" -v hi="$phi" -v rm="$rm" -v rlo="$rlo" -v rhi="$rhi" \
    'BEGIN { printf "peak VmHWM: median %.0f MB (%.0f - %.0f); peak / start-up: median %s (%s - %s)\n", m / 1024, lo / 1024, hi / 1024, rm, rlo, rhi }'
echo "each input's peak VmHWM (median of the runs, MB):"
python3 - "$work/answers" <<'PY'
import collections, sys
peaks = collections.OrderedDict()
for line in open(sys.argv[1]):
    name = line[2:line.index("HTTP/1.1")].strip()
    words = line.split()
    peaks.setdefault(name, []).append(int(words[words.index("peak") + 1]))
for name, values in peaks.items():
    values.sort()
    print("  %-30s %d" % (name, values[(len(values) - 1) // 2]))
PY
