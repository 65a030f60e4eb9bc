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
