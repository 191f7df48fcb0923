#!/usr/bin/env bash
# Load test of the single asset record read: one device table of 1,000 rows,
# each with its asset record of 20 data points, and a fake warning service
# holding 100 global rules, registered in etcd where the core looks for it;
# wrk on GET /core/t/record/<id> as the root user against the real `core` on
# SQLite; then the same reads (record, definition, row, focus row) through
# the sqlite3 C API with prepared statements on as many threads as wrk uses,
# each round with the same rule query to the fake. Prints both rates and
# their ratio.
# Usage: bench/record_get.sh [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
ROWS=1000
RULES=100
TABLE=devA
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_build core record_get_bench
HELPER="$BUILD/bench/record_get_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""

# the fake goes into the registry before the core builds its rule client
FAKE_PID=""
stop_fake() {
  [ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null && wait "$FAKE_PID" 2>/dev/null || true
  bench_cleanup
}
trap stop_fake EXIT
"$HELPER" fake "$NB_ETCD_ENDPOINT" "$PROJECT" "$RULES" "$TABLE" "$ROWS" >"$TMP/fake.port" &
FAKE_PID=$!
for _ in $(seq 100); do [ -s "$TMP/fake.port" ] && break; sleep 0.1; done
FAKE_PORT="$(cat "$TMP/fake.port")"
[ -n "$FAKE_PORT" ] || { echo "the fake rule service did not start" >&2; exit 1; }

bench_start_core
bench_auth "$HELPER"
bench_define '{"id":"'$TABLE'","title":"'$TABLE'","function":["device"],"schema":{"properties":{"name":{"type":"string"}}}}'
"$HELPER" seed "$WHERE" "$PROJECT" "$TABLE" "$ROWS" benchroot

# a row one of the rules names
ROW="${TABLE}r350"
URL="http://127.0.0.1:$CORE_PORT/core/t/record/rec$ROW"
RULED="$(curl -sf "${H[@]}" "$URL" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(sum(1 for t in d["device"]["tags"] if t.get("sameValueWarn",{}).get("isGlobal")))')"
echo "data points of the read carrying a global rule: $RULED" >&2

echo "== core GET /core/t/record/<id>, $CONNS connections, $THREADS threads, $DURATION" >&2
bench_wrk "$URL"
echo "== direct reads, prepared, with the rule query, $THREADS threads" >&2
DIRECT_RATE="$("$HELPER" direct "$WHERE" "$FAKE_PORT" "$PROJECT" "$THREADS" "$SECONDS_RUN" "$TABLE" "$ROW")"

echo "core:   $CORE_RATE req/s"
echo "direct: $DIRECT_RATE rounds/s"
echo "ratio core/direct: $(bench_ratio "$CORE_RATE" "$DIRECT_RATE")"
