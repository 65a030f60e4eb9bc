#!/usr/bin/env bash
# Requests per second of the collector's health route beside nginx answering the same route with
# an empty 200, both on loopback, measured alternately in the same run with the same wrk settings.
#
#   bench/load/health_vs_nginx.sh                    # -t2 -c50 -d10s, 3 rounds
#   CONNECTIONS="10 50 100" ROUNDS=5 bench/load/health_vs_nginx.sh
#
# Settings (environment):
#   COLLECTOR_BIN  the collector binary (default <repo>/build/collector; build it with scripts/build,
#                  preferably -DCMAKE_BUILD_TYPE=Release). This script builds nothing.
#   CONNECTIONS    wrk -c values, one series each (default "50")
#   THREADS        wrk -t (default 2)
#   DURATION       wrk -d per measured run (default 10s)
#   ROUNDS         measured runs per server and connection count (default 3, at most 20)
#   WARMUP         wrk -d of the unmeasured run before each series (default 2s, "0" for none)
#   NGINX_WORKERS  nginx worker_processes (default 1, see below)
#   HANDLER_THREADS  COLLECTOR_HANDLER_THREADS for the collector (default: unset, its own default)
#   STACK_ENV      the local stack's settings (default <repo>/.stack/env, written by scripts/stack
#                  up). When the file exists the collector runs against that stack, which it needs
#                  for its product key; without it the collector runs alone with throw-away keys.
#
# Both servers get the same chance: each round runs one server and then the other, the order
# swapping every round so that neither always runs on a machine warmed (or disturbed) by the
# other. The collector logs several lines per request at debug level (its level while no
# configuration store answers); its standard output goes to /dev/null so that the terminal and disk
# are not what is measured. A short start before the measured one counts those lines and shows
# start-up failures.
#
# nginx runs as a plain foreground process from its own configuration in a temporary directory:
# with NGINX_WORKERS=1 (default) it runs with master_process off, a single process with a single
# event loop, the same shape as the collector's single I/O thread, and one PID to stop. Other
# values (a number or "auto") run a master with that many workers.
#
# Only 127.0.0.1 is loaded. Every wrk run is bounded by its duration; everything started here is
# stopped by PID when the script exits, however it exits.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
collector_bin=${COLLECTOR_BIN:-$top/build/collector}
connections=${CONNECTIONS:-50}
threads=${THREADS:-2}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
warmup=${WARMUP:-2s}
nginx_workers=${NGINX_WORKERS:-1}
stack_env=${STACK_ENV:-$top/.stack/env}
path=/api/v2/collector/isalive

script_name=health_vs_nginx
# shellcheck source=bench/load/common.sh
. "$top/bench/load/common.sh"

[ -x "$collector_bin" ] || die "no collector binary at $collector_bin (build it: scripts/build, or set COLLECTOR_BIN)"
# The collector runs in a directory of its own.
collector_bin=$(realpath "$collector_bin")
command -v wrk >/dev/null || die "wrk is not installed (scripts/setup installs it)"
command -v curl >/dev/null || die "curl is not installed (scripts/setup installs it)"
command -v openssl >/dev/null || die "openssl is not installed (scripts/setup installs it)"
nginx_bin=$(command -v nginx || true)
[ -n "$nginx_bin" ] || nginx_bin=/usr/sbin/nginx
[ -x "$nginx_bin" ] || die "nginx is not installed (scripts/setup installs it)"
if ! [[ "$rounds" =~ ^[0-9]+$ ]] || [ "$rounds" -lt 1 ] || [ "$rounds" -gt 20 ]; then
    die "ROUNDS must be 1..20"
fi

work=$(mktemp -d /tmp/health_vs_nginx.XXXXXX)
collector_pid=
nginx_pid=

cleanup() {
    stop_pid "$collector_pid"
    stop_pid "$nginx_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_ready() {
    local name=$1 port=$2 pid=$3 log=$4
    for _ in $(seq 100); do
        if ! kill -0 "$pid" 2>/dev/null; then
            tail -n 20 "$log" >&2 || true
            die "$name exited during start-up"
        fi
        if [ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port$path")" = 200 ]; then
            return 0
        fi
        sleep 0.1
    done
    tail -n 20 "$log" >&2 || true
    die "$name did not answer 200 on $path within 10 s"
}

# nginx ---------------------------------------------------------------------------------------
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
if [ "$nginx_workers" = 1 ]; then
    process_conf="master_process off;"
else
    process_conf="master_process on;
worker_processes $nginx_workers;"
fi
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
$process_conf
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events {
    worker_connections 4096;
}
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    # The collector keeps a connection open for any number of requests; so does nginx here.
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$nginx_port;
        location = $path {
            return 200;
        }
    }
}
EOF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" \
    >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
wait_ready nginx "$nginx_port" "$nginx_pid" "$work/nginx/logs/error.log"

# collector -----------------------------------------------------------------------------------
collector_port=$(free_port)
diag_port=$(free_port)
while [ "$diag_port" = "$collector_port" ] || [ "$diag_port" = "$nginx_port" ]; do diag_port=$(free_port); done
run_dir=$work/collector
mkdir -p "$run_dir"
if [ -f "$stack_env" ]; then
    # The collector reads its product key through the configuration store; the local stack
    # provides the store and the files the collector expects in its working directory.
    # shellcheck disable=SC1090
    source "$stack_env"
    for f in certs keys .creds; do
        [ ! -e "$COLLECTOR_RUN_DIR/$f" ] || ln -s "$COLLECTOR_RUN_DIR/$f" "$run_dir/$f"
    done
    collector_mode="with the local stack from $stack_env (log level as stored there)"
else
    # Throw-away keys: nothing in this run is signed or decrypted with them.
    (
        cd "$run_dir"
        umask 077
        mkdir -p keys .creds
        openssl genrsa -traditional -out keys/eprivatekey.pem 2048 2>/dev/null
        openssl rsa -in keys/eprivatekey.pem -RSAPublicKey_out -out keys/epublickey.pem 2>/dev/null
        openssl rsa -in keys/eprivatekey.pem -pubout -out spki.pem 2>/dev/null
        openssl rand 32 | openssl pkeyutl -encrypt -pubin -inkey spki.pem \
            -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 \
            -out .creds/.encOLTAKey
    ) || die "could not make the collector's throw-away keys with openssl"
    export OLTA_CERTS_DIR=$run_dir/keys
    collector_mode="standalone, no configuration store (log level debug)"
fi

start_collector() {
    local stdout=$1
    (
        cd "$run_dir"
        export COLLECTOR_PORT=$collector_port COLLECTOR_DIAG_PORT=$diag_port COLLECTOR_JOURNAL_DIR=$work/journal
        [ -z "${HANDLER_THREADS:-}" ] || export COLLECTOR_HANDLER_THREADS=$HANDLER_THREADS
        exec "$collector_bin" >"$stdout" 2>>"$run_dir/stderr.log"
    ) &
    collector_pid=$!
}

# A short first start with the log kept: start-up failures show their reason, and the number of
# log lines per health request tells at which level the measured run works.
start_collector "$run_dir/probe.log"
wait_ready collector "$collector_port" "$collector_pid" "$run_dir/probe.log"
before=$(wc -l <"$run_dir/probe.log")
for _ in $(seq 20); do
    curl -s -o /dev/null -X POST "http://127.0.0.1:$collector_port$path"
done
lines_per_request=$(awk -v a="$before" -v b="$(wc -l <"$run_dir/probe.log")" 'BEGIN { printf "%.1f", (b - a) / 20 }')
stop_pid "$collector_pid"
collector_pid=

# The measured run: the log goes to /dev/null so that the terminal or disk is not what is measured.
start_collector /dev/null
wait_ready collector "$collector_port" "$collector_pid" "$run_dir/stderr.log"

cat >"$work/post.lua" <<'EOF'
wrk.method = "POST"
EOF

# One measured wrk run; prints requests/s, or fails when wrk saw errors or non-2xx answers.
run_wrk() {
    local port=$1 conns=$2 dur=$3 out
    out=$(wrk -t"$threads" -c"$conns" -d"$dur" --timeout 5s -s "$work/post.lua" \
        "http://127.0.0.1:$port$path" 2>&1) || die "wrk failed: $out"
    if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
        echo "health_vs_nginx: wrk reported errors on port $port:" >&2
        grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
    fi
    awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "collector: $collector_bin (port $collector_port, stdout to /dev/null)"
echo "           $collector_mode; $lines_per_request log lines per health request"
echo "nginx:     $("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //') (port $nginx_port, worker_processes $nginx_workers)"
echo "wrk:       -t$threads -d$duration, POST $path, $rounds rounds, order alternating"
echo "cpus:      $(nproc)"

summary=()
for conns in $connections; do
    [[ "$conns" =~ ^[0-9]+$ ]] || die "CONNECTIONS holds '$conns', not a number"
    echo
    echo "== -c$conns"
    if [ "$warmup" != 0 ]; then
        run_wrk "$collector_port" "$conns" "$warmup" >/dev/null
        run_wrk "$nginx_port" "$conns" "$warmup" >/dev/null
    fi
    ratios=()
    crps=()
    nrps=()
    for r in $(seq "$rounds"); do
        if [ $((r % 2)) = 1 ]; then
            c=$(run_wrk "$collector_port" "$conns" "$duration")
            n=$(run_wrk "$nginx_port" "$conns" "$duration")
        else
            n=$(run_wrk "$nginx_port" "$conns" "$duration")
            c=$(run_wrk "$collector_port" "$conns" "$duration")
        fi
        ratio=$(awk -v c="$c" -v n="$n" 'BEGIN { printf "%.3f", c / n }')
        printf 'round %d: collector %10.0f req/s   nginx %10.0f req/s   ratio %s\n' "$r" "$c" "$n" "$ratio"
        ratios+=("$ratio")
        crps+=("$c")
        nrps+=("$n")
    done
    mr=$(printf '%s\n' "${ratios[@]}" | median)
    mc=$(printf '%s\n' "${crps[@]}" | median)
    mn=$(printf '%s\n' "${nrps[@]}" | median)
    rr=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n '1p;$p' | paste -sd- -)
    verdict=$(awk -v r="$mr" 'BEGIN { print (r >= 0.8 ? "meets" : "below") }')
    line=$(printf -- '-c%-4s collector median %8.0f req/s, nginx median %8.0f req/s, median ratio %.3f (range %s): %s the 0.8 target' \
        "$conns" "$mc" "$mn" "$mr" "$rr" "$verdict")
    echo "$line"
    summary+=("$line")
done

echo
echo "== summary (-t$threads -d$duration, $rounds rounds)"
printf '%s\n' "${summary[@]}"
