#!/usr/bin/env bash
# Load test of the single asset record read: one device table of 1,000 rows,
# each with its asset record of 20 data points, and a fake warning service
# holding 100 global rules, registered in etcd where the core looks for it;
# wrk on GET /core/t/record/<id> as the root user against the real `core` on
# SQLite; then the same reads (record, definition, row, focus row) through
# the sqlite3 C API with prepared statements on as many threads as wrk uses,
# each round with the same rule query to the fake. The core takes its peer
# settings (service keys, and a node filter that picks this fake alone from
# the registry); the fake counts the rule queries of each side, and a side
# that did not query the rules once per read stops the run before the ratio.
# Prints both rates and their ratio.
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
"$HELPER" fake "$NB_ETCD_ENDPOINT" "$PROJECT" "$RULES" "$TABLE" "$ROWS" "$$" "$TMP/fake.count" >"$TMP/fake.port" &
FAKE_PID=$!
for _ in $(seq 100); do [ -s "$TMP/fake.port" ] && break; sleep 0.1; done
FAKE_PORT="$(cat "$TMP/fake.port")"
[ -n "$FAKE_PORT" ] || { echo "the fake rule service did not start" >&2; exit 1; }
# "<rule queries> <token calls>" the fake has answered so far
fake_count() {
  rm -f "$TMP/fake.count"
  kill -USR1 "$FAKE_PID"
  for _ in $(seq 100); do [ -s "$TMP/fake.count" ] && break; sleep 0.05; done
  cat "$TMP/fake.count"
}

# the peer settings: service keys, and the node filter that finds this fake
bench_start_core "App.API.Type=tenant" "App.API.AK=bench-ak" "App.API.SK=bench-sk" "App.API.Timeout=10" \
  "App.API.Metadata.bench=$$"
bench_auth "$HELPER"
bench_define '{"id":"'$TABLE'","title":"'$TABLE'","function":["device"],"schema":{"properties":{"name":{"type":"string"}}}}'
"$HELPER" seed "$WHERE" "$PROJECT" "$TABLE" "$ROWS" benchroot

# a row one of the rules names
ROW="${TABLE}r350"
URL="http://127.0.0.1:$CORE_PORT/core/t/record/rec$ROW"
RULED="$(curl -sf "${H[@]}" "$URL" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(sum(1 for t in d["device"]["tags"] if t.get("sameValueWarn",{}).get("isGlobal")))')"
echo "data points of the read carrying a global rule: $RULED" >&2
if [ "$RULED" = 0 ] || grep -q "全局规则接口查询错误" "$TMP/server.log"; then
  echo "the core's read did not take its rules from the fake" >&2
  grep "全局规则接口查询错误" "$TMP/server.log" | tail -3 >&2
  exit 1
fi

echo "== core GET /core/t/record/<id>, $CONNS connections, $THREADS threads, $DURATION" >&2
read -r BEFORE TOKENS < <(fake_count)
bench_wrk "$URL"
# requests wrk gave up at the end of its time may have queried the rules
# without being counted as answered: at most one per connection
sleep 1
read -r AFTER TOKENS < <(fake_count)
CORE_QUERIES=$((AFTER - BEFORE))
echo "rule queries of the core: $CORE_QUERIES for $WRK_REQUESTS reads (service tokens asked: $TOKENS)" >&2
if [ "$CORE_QUERIES" -lt "$WRK_REQUESTS" ] || [ "$CORE_QUERIES" -gt $((WRK_REQUESTS + CONNS)) ]; then
  echo "different work (rule queries): the core made $CORE_QUERIES for $WRK_REQUESTS reads; no ratio" >&2
  exit 1
fi
echo "== direct reads, prepared, with the rule query, $THREADS threads" >&2
read -r BEFORE TOKENS < <(fake_count)
read -r DIRECT_RATE DIRECT_ROUNDS < <("$HELPER" direct "$WHERE" "$FAKE_PORT" "$PROJECT" "$THREADS" "$SECONDS_RUN" "$TABLE" "$ROW")
read -r AFTER TOKENS < <(fake_count)
bench_same "rule queries of the direct rounds" "$((AFTER - BEFORE))" "$DIRECT_ROUNDS"

echo "core:   $CORE_RATE req/s"
echo "direct: $DIRECT_RATE rounds/s"
echo "ratio core/direct: $(bench_ratio "$CORE_RATE" "$DIRECT_RATE")"
