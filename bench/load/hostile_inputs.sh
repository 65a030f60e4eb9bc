#!/usr/bin/env bash
# Peak memory of the collector under the requests that once ended it or made it take gigabytes:
# header fields and trailers longer than the header container holds, a body over the limit, 12 MB
# and 48 MB chunks of empty records (one, then eight at once), one record too large to forward, and
# volume ids that can name no table (empty, and 50 MB long); and that a chunk within the limits, of
# 1,001 records of a few bytes each, is taken. Each run starts a fresh collector, reads its VmHWM
# after start-up (the reference), sends every input once over loopback, checks each answer (its
# status, and for a refusal its reason) and that the health route still answers, and reads VmHWM
# again. The 48 MB chunk must peak under 300 MB and the eight at once under 600 MB.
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
# The chunk that is taken goes to a volume without a table (making one takes a registered agent and
# a scan run): its records are refused one by one when it is applied, and the run says what became
# of it. A run with an answer or a peak not as expected is shown whole; the script then exits 1.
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
import socket, sys, threading, time, urllib.request
port, token, pid, diag = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])

def hwm_kb():
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

def reset_hwm():
    # Writing 5 to clear_refs starts the peak resident size over from the current one.
    with open("/proc/%s/clear_refs" % pid, "w") as f:
        f.write("5")

def split_answer(data):
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(errors="replace"), body.decode(errors="replace")

def read_answer(s, data=b""):
    # Up to the end of its body (or of the connection, which every request asks to close), at most
    # 64 KB.
    while len(data) < 65536:
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep:
            lengths = [l.split(b":", 1)[1] for l in head.split(b"\r\n")[1:] if l.lower().startswith(b"content-length:")]
            if lengths and len(body) >= int(lengths[0]):
                break
        more = s.recv(65536)
        if not more:
            break
        data += more
    return data

def exchange_whole(request, chunks=()):
    """The status line and the body of the answer."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        s.sendall(request)
        for c in chunks:
            s.sendall(c)
        return split_answer(read_answer(s))
    except (BrokenPipeError, ConnectionResetError):
        # Refused before the whole body went out: the answer may still be waiting.
        try:
            return split_answer(read_answer(s))
        except OSError:
            return "connection reset", ""
    except OSError as e:
        return "no answer: %s" % e, ""
    finally:
        s.close()

def exchange(request, chunks=()):
    return exchange_whole(request, chunks)[0]

def metric(name):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % diag, timeout=5) as r:
        for line in r.read().decode().splitlines():
            if line.split(" ")[0] == name:
                return float(line.split()[1])
    return None

def empty_records(n, volume=b"hostile"):
    head = b'{"isinc":false,"runID":1,"volumeID":"' + volume + b'","chunkNo":1,"files":['
    body = head + b",".join([b"{}"] * n) + b"]}"
    return body

def at_once(copies, request, chunks):
    """Sends `copies` of the request at the same time; the status line and body of each answer."""
    answers = [None] * copies
    def one(i):
        answers[i] = exchange_whole(request, chunks)
    threads = [threading.Thread(target=one, args=(i,)) for i in range(copies)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return [a or ("no answer within 120 s", "") for a in answers]

health = b"POST /api/v2/collector/isalive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
chunk = (b"POST /api/v2/collector/detaileddata HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer "
         + token.encode() + b"\r\n")
def sized(body):
    return chunk + b"Content-Length: %d\r\n\r\n" % len(body)

big = b"a" * 70000
too_many = "Chunk too large: more than 100000 records"
bad_volume = "Invalid volume id"
# name, request, body parts, status wanted, text the answer must hold, copies sent at once, most MB
cases = [
    ("header value of 70,000 bytes", health + b"X-Big: " + big + b"\r\n\r\n", (), "431", "", 1, None),
    ("authorization of 800 KB", health + b"Authorization: " + b"a" * 800000 + b"\r\n\r\n", (), "431", "", 1, None),
    ("trailer of 70,000 bytes", health + b"Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + big + b"\r\n\r\n", (), "431", "", 1,
     None),
    ("body over the limit", health + b"Content-Length: 67108865\r\n\r\n", (), "413", "", 1, None),
]
body = empty_records(4000000)
cases.append(("12 MB of empty records", sized(body), (body,), "413", too_many, 1, None))
body = empty_records(16000000)
cases.append(("48 MB of empty records", sized(body), (body,), "413", too_many, 1, 300))
cases.append(("eight 48 MB of empty records", sized(body), (body,), "413", too_many, 8, 600))
del body
name_len = 40 * 1024 * 1024
record = (b'{"volumeID":"hostile","files":[{"fileid":"f","fileName":"', b'"}]}')
cases.append(("one record of 40 MB", chunk + b"Content-Length: %d\r\n\r\n" % (len(record[0]) + name_len + len(record[1])),
              (record[0], b"n" * name_len, record[1]), "413", "", 1, None))
small = empty_records(1001, b"hostile-small")
cases.append(("1,001 records in %.1f KB" % (len(small) / 1000), sized(small), (small,), "200", "", 1, None))
body = b'{"isinc":false,"runID":1,"volumeID":"","chunkNo":1,"files":[{}]}'
cases.append(("empty volume id", sized(body), (body,), "400", bad_volume, 1, None))
volume = (b'{"isinc":false,"runID":1,"volumeID":"', b'","chunkNo":1,"files":[{}]}')
volume_len = 50 * 1000 * 1000
cases.append(("volume id of 50 MB", chunk + b"Content-Length: %d\r\n\r\n" % (len(volume[0]) + volume_len + len(volume[1])),
              (volume[0], b"v" * volume_len, volume[1]), "400", bad_volume, 1, None))
failed = False
for name, request, chunks, want, text, copies, most_mb in cases:
    applied = metric("collector_chunks_applied_total") if want == "200" else None
    reset_hwm()
    answers = at_once(copies, request, chunks)
    peak = hwm_kb()
    alive = exchange(health + b"\r\n")
    good = sum(1 for line, body in answers if line.split(" ")[1:2] == [want] and text in body)
    ok = good == copies and alive.startswith("HTTP/1.1 200") and (most_mb is None or peak < most_mb * 1024)
    line = answers[0][0] + ("" if copies == 1 else " (%d of %d as wanted)" % (good, copies))
    note = "" if most_mb is None else "  (must be under %d MB)" % most_mb
    if want == "200" and ok:
        # What became of it once taken: applied, or set aside; bounded at 10 s.
        fate = "neither applied nor set aside within 10 s"
        for _ in range(100):
            if metric("collector_chunks_applied_total") > applied:
                fate = "applied"
                break
            if metric("collector_dead_letters"):
                fate = "set aside"
                break
            time.sleep(0.1)
        note += "  (then %s)" % fate
    failed |= not ok
    print("  %-30s %-40s peak %4d MB  health: %s%s" % (name, line, peak // 1024, alive, note))
sys.exit(1 if failed else 0)
PY

printf 'run  VmHWM after start-up  VmHWM after the inputs  ratio\n'
ratios=()
peaks=()
failed_runs=()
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
    python3 "$work/send.py" "$port" "$token" "$collector_pid" "$diag" >"$work/answers.$run" || {
        echo "run $run: an input was not answered as expected, or took more than it may:" >&2
        cat "$work/answers.$run" >&2
        grep -v 'FileID can.t be empty' "$log" | tail -n 5 >&2 || true
        failed_runs+=("$run")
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
    cat "$work/answers.$run"
    ratios+=("$ratio")
    peaks+=("$peak_kb")
done
# Median and range of a list of numbers: "median min max".
summary() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)], a[1], a[NR] }'; }
read -r pm plo phi <<<"$(summary "${peaks[@]}")"
read -r rm rlo rhi <<<"$(summary "${ratios[@]}")"
awk -v m="$pm" -v lo="$plo" -v hi="$phi" -v rm="$rm" -v rlo="$rlo" -v rhi="$rhi" \
    'BEGIN { printf "peak VmHWM: median %.0f MB (%.0f - %.0f); peak / start-up: median %s (%s - %s)\n", m / 1024, lo / 1024, hi / 1024, rm, rlo, rhi }'
echo "each input's peak VmHWM (MB): median (least - most) of the runs, and the answers"
python3 - "$work/answers" <<'PY'
import collections, sys
peaks = collections.OrderedDict()
answers = collections.defaultdict(collections.Counter)
for line in open(sys.argv[1]):
    at = line.find("HTTP/1.1")
    if at < 0:
        at = line.find("no answer")
    name = line[2:at].strip()
    words = line.split()
    peaks.setdefault(name, []).append(int(words[words.index("peak") + 1]))
    answers[name][" ".join(line[at:].split("peak")[0].split()[:2])] += 1
for name, values in peaks.items():
    values.sort()
    seen = ", ".join("%s x%d" % (a, n) for a, n in answers[name].items())
    print("  %-30s %4d (%d - %d)  %s" % (name, values[(len(values) - 1) // 2], values[0], values[-1], seen))
PY
[ "${#failed_runs[@]}" = 0 ] || die "runs ${failed_runs[*]}: an input was not answered as expected, or took more than it may"
