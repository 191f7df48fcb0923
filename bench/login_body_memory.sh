#!/usr/bin/env bash
# Memory of open requests with large bodies, against the real `core`: 32
# parallel anonymous POST /core/auth/login with 31 MiB bodies (each must be
# refused with 413 from its header, the body never held), then 200 parallel
# logins of 60 KiB (each answered). Prints the server's resident memory
# before, its peak (VmHWM) after each pass and the growth (goal: under
# 100 MiB for the large bodies; the small ones within Server.HTTP.BodyMemoryMB).
# Usage: bench/login_body_memory.sh [large count, default 32] [small count, default 200]
# With the test servers' addresses already in the environment (their env
# file sourced), those servers are used as they are.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
LARGE="${1:-32}"
SMALL="${2:-200}"

. "$ROOT/bench/core_server.sh"
bench_build core

if [ -z "${NB_REDIS_ADDR:-}" ]; then
  BENCH_SERVERS="redis etcd mosquitto influxdb"
  bench_start_servers
fi
bench_db sqlite ""
bench_start_core

URL="http://127.0.0.1:$CORE_PORT/core/auth/login"
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
status_kb() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$SERVER_PID/status"; }
# the peak so far starts again from the resident memory of now
reset_peak() { echo 5 >"/proc/$SERVER_PID/clear_refs" 2>/dev/null || true; }

# one body file per size, shared by the parallel senders
python3 -c "import sys; n=31<<20; sys.stdout.write('{\"username\":\"u\",\"password\":\"' + 'p'*(n-40) + '\"}')" >"$TMP/large.json"
python3 -c "import sys; n=60<<10; sys.stdout.write('{\"username\":\"u\",\"password\":\"' + 'p'*(n-40) + '\"}')" >"$TMP/small.json"

pass() {  # name count body-file expected-codes-regex
  local name="$1" count="$2" body="$3" want="$4" before peak codes bad
  reset_peak
  before="$(status_kb VmRSS)"
  seq "$count" | xargs -P "$count" -I{} curl -s -o /dev/null -w '%{http_code}\n' --max-time 120 \
    -H 'Content-Type: application/json' -H 'x-request-project: default' -X POST "$URL" \
    --data-binary @"$body" >"$TMP/$name.codes" || true
  peak="$(status_kb VmHWM)"
  codes="$(sort "$TMP/$name.codes" | uniq -c | awk '{printf "%s x%s ", $2, $1}')"
  bad="$(grep -cvE "^($want)$" "$TMP/$name.codes" || true)"
  echo "$name: $count requests, answers: $codes"
  echo "$name: resident before $(mib "$before") MiB, peak $(mib "$peak") MiB, growth $(mib $((peak - before))) MiB"
  [ "$bad" = 0 ] || { echo "$name: $bad answers outside $want" >&2; return 1; }
}

pass large "$LARGE" "$TMP/large.json" 413
# small bodies are read and checked: a refused login is an answer too
pass small "$SMALL" "$TMP/small.json" '200|400|401|403|429|503'
