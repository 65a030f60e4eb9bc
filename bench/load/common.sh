# Helpers shared by the load scripts; sourced, never run. The sourcing script sets `script_name`.

die() {
    echo "$script_name: $*" >&2
    exit 1
}

# Ends a process we started: TERM, up to `grace` seconds (default 5) for it to drain and stop,
# then KILL.
stop_pid() {
    local pid=$1 grace=${2:-5}
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq $((grace * 10))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Waits up to 60 s for the collector `pid` to answer 200 on its health route at `port`; the logs
# named after them are shown if it exits first. Start-up includes the store, ZooKeeper, the
# producer's attempts (3, 3 s apart) and the journal's replay.
await_health() {
    local pid=$1 port=$2
    shift 2
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || {
            tail -n 20 "$@" >&2 || true
            die "the collector exited during start-up"
        }
        if [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/api/v2/collector/isalive")" = 200 ]; then
            return 0
        fi
        sleep 0.1
    done
    die "the collector did not answer 200 on /api/v2/collector/isalive within 60 s"
}

# A field of /proc/PID/status in kB (VmHWM, VmRSS); empty once the process is gone.
status_kb() {
    awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status" 2>/dev/null || true
}

# A loopback port nobody listens on; a bounded number of random tries.
free_port() {
    local p
    for _ in $(seq 100); do
        p=$((20000 + RANDOM % 20000))
        if ! ss -Htln "sport = :$p" | grep -q .; then
            echo "$p"
            return 0
        fi
    done
    die "no free port found"
}
