#!/usr/bin/env bash
# The Debian package as an operator meets it: built by scripts/package (or the .deb given as the
# first argument), checked by lintian (errors fail, warnings are listed), installed with dpkg on
# this machine, its unit checked by systemd-analyze, its binary run as the collector user against
# the local stack until a chunk is accepted, then stopped and the package purged with nothing of
# it left behind. Needs root, the stack up and .stack/env sourced; refuses to touch a machine where
# the package is already installed. Whatever way it ends, it purges what it installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)

say() { printf 'package test: %s\n' "$*"; }
fail() { printf 'package test: FAILED: %s\n' "$*" >&2; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "needs root (it installs the package with dpkg)"
for v in COLLECTOR_RUN_DIR ZK_URI ZK_USER ZK_PASSWORD KAFKA_TLS_URI DB_URI DB_USER DB_PASS DB_ROOT_CLIENT; do
    [[ -n ${!v:-} ]] || fail "$v is not set: bring the stack up and source .stack/env"
done
if dpkg-query -W -f='${Status}' collector 2>/dev/null | grep -q 'installed'; then
    fail "a collector package is installed already; this test would purge it"
fi

deb=${1:-$(bash "$top/scripts/package" | tail -1)}
[[ -f $deb ]] || fail "no package at $deb"
say "$deb"

# --- static checks -------------------------------------------------------------------------------
say "lintian"
lintian_status=0
report=$(lintian --fail-on error --display-info "$deb" 2>&1) || lintian_status=$?
grep -v '^running with root privileges' <<<"$report" || true
((lintian_status == 0)) || fail "lintian reports errors"

# --- install -------------------------------------------------------------------------------------
scratch=""
pid=""
volume="pkgtest$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
cleanup() {
    local status=$?
    if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    if dpkg-query -W -f='${Status}' collector 2>/dev/null | grep -q 'installed\|config-files'; then
        dpkg --purge collector >/dev/null 2>&1 || say "could not purge the package: run dpkg --purge collector"
    fi
    [[ -z $scratch ]] || rm -rf "$scratch"
    $DB_ROOT_CLIENT -e "DELETE FROM OLTAInsights.appliedchunks WHERE volumeid = '$volume';
        DROP TABLE IF EXISTS OLTAInsights.\`v2_vol_$volume\`" >/dev/null 2>&1 || true
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "dpkg -i"
dpkg -i "$deb" >/dev/null || fail "dpkg -i failed"
mapfile -t installed < <(dpkg -L collector)

uid=$(id -u collector) || fail "no collector user"
[[ $(getent passwd collector | cut -d: -f7) == */nologin ]] || fail "the collector user can log in"
((uid < 1000)) || fail "collector is not a system user (uid $uid)"
[[ $(stat -c '%a %U %G' /var/lib/collector) == "750 collector collector" ]] ||
    fail "/var/lib/collector is $(stat -c '%a %U %G' /var/lib/collector), not 750 collector collector"
[[ $(stat -c '%a %U %G' /etc/default/collector) == "640 root collector" ]] ||
    fail "/etc/default/collector is $(stat -c '%a %U %G' /etc/default/collector), not 640 root collector"

unit=/lib/systemd/system/collector.service
say "systemd-analyze verify"
systemd-analyze verify "$unit" || fail "systemd-analyze verify reports problems in $unit"

# The stop must outlast the service's own bound on it: the default drain and 5 s.
docs=$top/docs/configuration.md
drain=$(sed -n 's/^| `COLLECTOR_DRAIN_SECONDS` | `\([0-9]*\)` |.*/\1/p' "$docs")
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
[[ -n $drain && -n $stop ]] || fail "no drain default in $docs or no TimeoutStopSec=Ns in $unit"
((stop > drain + 5)) || fail "TimeoutStopSec=${stop}s does not outlast the drain of ${drain}s and 5 s"

# The environment file names every setting of the documentation's table, each once, and sets none.
mapfile -t documented < <(sed -n '/^## Environment variables/,/^## /{/^| `/{s/ | .*//;s/^| //;p}}' "$docs" |
    grep -o '`[A-Z0-9_]*`' | tr -d '`' | sort)
mapfile -t listed < <(sed -n 's/^#\([A-Z][A-Z0-9_]*\)=.*/\1/p' /etc/default/collector | sort)
((${#documented[@]} > 20)) || fail "found only ${#documented[@]} settings in $docs"
[[ "${documented[*]}" == "${listed[*]}" ]] ||
    fail "/etc/default/collector lists $(diff <(printf '%s\n' "${documented[@]}") <(printf '%s\n' "${listed[@]}") | tr '\n' ' ')"
if grep -Ev '^(#|$)' /etc/default/collector; then fail "/etc/default/collector sets the lines above"; fi

# --- run -----------------------------------------------------------------------------------------
# As the unit runs it: the collector user with no new privileges, a clean environment of the
# package's file and the stack's settings, a working directory holding certs/, .creds/ and keys.
scratch=$(mktemp -d /tmp/collector-package.XXXXXX)
cp -a "$COLLECTOR_RUN_DIR/certs" "$COLLECTOR_RUN_DIR/.creds" "$COLLECTOR_RUN_DIR/keys" "$scratch/"
chown -R collector:collector "$scratch"
chmod 0750 "$scratch"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
diag=$(free_port)
as_collector=(setpriv --reuid=collector --regid=collector --init-groups --no-new-privs
    env -i PATH=/usr/bin:/bin
    ZK_URI="$ZK_URI" ZK_USER="$ZK_USER" ZK_PASSWORD="$ZK_PASSWORD"
    KAFKA_URI="$KAFKA_TLS_URI" KAFKA_SECURE_MODE=yes
    DB_URI="$DB_URI" DB_USER="$DB_USER" DB_PASS="$DB_PASS"
    OLTA_CERTS_DIR="$scratch/keys" COLLECTOR_PORT="$port" COLLECTOR_DIAG_PORT="$diag")

# The volume's table, as a scan's first chunk would find it made, so that the chunk is applied.
$DB_ROOT_CLIENT -e "CREATE TABLE OLTAInsights.\`v2_vol_$volume\` (fileid VARCHAR(36) PRIMARY KEY NOT NULL,
    parentid VARCHAR(36) NOT NULL, filename VARCHAR(255) NOT NULL, isdirectory TINYINT NOT NULL,
    volumeid VARCHAR(128) NOT NULL, runid INT UNSIGNED NOT NULL, scannerrunid INT UNSIGNED NOT NULL,
    action VARCHAR(32) DEFAULT NULL, size BIGINT NOT NULL, statinfo BLOB)
    DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin" || fail "could not make the volume's table"

say "/usr/bin/collector as collector on port $port"
# exec: $! is then the service itself, not a shell around it.
(cd "$scratch" && exec "${as_collector[@]}" /usr/bin/collector >"$scratch/log" 2>&1) &
pid=$!
alive=""
for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || break
    alive=$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/api/v2/collector/isalive" || true)
    [[ $alive == 200 ]] && break
    sleep 0.1
done
[[ $alive == 200 ]] || { cat "$scratch/log" >&2; fail "the installed service did not start"; }

token=$(cd "$scratch" && "${as_collector[@]}" /usr/bin/mint_token --type sauth --role server --lifetime 600 \
    2>"$scratch/mint_token.log") ||
    fail "the installed mint_token could not mint a token"
chunk='{"isinc":false,"runID":7,"volumeID":"'$volume'","chunkNo":1,"files":[{"fileid":"F1","parentid":"P0","volid":"x","runid":1,"scannerrunid":2,"fileName":"f1","old_name":"","isDir":false,"size":10,"action":"Create"}]}'
answer=$(curl -s -o "$scratch/answer" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' --data-binary "$chunk" \
    "http://127.0.0.1:$port/api/v2/collector/detaileddata" || true)
[[ $answer == 200 ]] || { cat "$scratch/answer" "$scratch/log" >&2; fail "the chunk was answered $answer"; }
[[ -n $(find "$scratch/journal" -name '*.jrn' -user collector) ]] ||
    fail "no journal segment of the collector user in $scratch/journal"
rows=""
for _ in $(seq 300); do
    rows=$($DB_ROOT_CLIENT -N -e "SELECT COUNT(*) FROM OLTAInsights.\`v2_vol_$volume\` WHERE fileid = 'F1'")
    [[ $rows == 1 ]] && break
    sleep 0.1
done
[[ $rows == 1 ]] || { cat "$scratch/log" >&2; fail "the chunk was accepted but not applied"; }
say "chunk accepted and applied"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
((status == 0)) || { cat "$scratch/log" >&2; fail "the service ended with status $status after SIGTERM"; }

# --- purge ---------------------------------------------------------------------------------------
say "dpkg --purge"
dpkg --purge collector >/dev/null || fail "dpkg --purge failed"
! dpkg-query -W -f='${Status}' collector 2>/dev/null | grep -q 'installed\|config-files' ||
    fail "the package is still known to dpkg"
left=()
for path in "${installed[@]}" /var/lib/collector /etc/default/collector; do
    [[ -d $path && $path != /var/lib/collector && $path != */collector ]] && continue
    [[ -e $path ]] && left+=("$path")
done
((${#left[@]} == 0)) || fail "left behind: ${left[*]}"
# The system user stays, as Debian leaves system users after a purge.
id collector >/dev/null || fail "the collector user went with the purge"
say "passed"
