#!/usr/bin/env bash
# Load test of the row create: wrk POSTs rows (name, flow, kind; the server
# gives each a fresh id) to /core/t/<table>/d of the real `core`, each create
# running the whole write road (checks, value rules, row and side rows in one
# transaction, table record, log, publications, flows); then the direct rate
# of inserting the same rows through the driver's C API with a prepared
# INSERT on as many threads as the core has request workers, and the direct rate of the create's
# own statements (the id check, then the row, its table record and its log in
# one transaction, into the core's tables). Prints the rates and the ratios.
# NB_BENCH_PREFILL=n: the table holds n more rows (with their table records
# and logs) before the load, so that the cost of a create can be compared
# at two table sizes. The core and the direct loop get one CPU budget
# (bench_split in bench/core_server.sh), wrk CPUs of its own; on PostgreSQL
# the store server runs on the core's CPUs for both sides (bench_pin_store).
# Usage: bench/rows_write.sh [sqlite|postgres] [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DIALECT="${1:-sqlite}"
DURATION="${2:-10s}"
CONNS="${3:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
TABLE=pumps
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_build core rows_query_bench rows_write_bench
TOKENS="$BUILD/bench/rows_query_bench"
HELPER="$BUILD/bench/rows_write_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
[ "$DIALECT" = postgres ] && BENCH_SERVERS="$BENCH_SERVERS postgres"
bench_start_servers
bench_db "$DIALECT" "rowswrite$$"
bench_split
[ "$DIALECT" = postgres ] && bench_pin_store
bench_start_core "App.Server.HTTP.Workers=$WORKERS" "App.RelDB.MaxOpenConns=$CONNS" "App.RelDB.MaxIdleConns=$CONNS"

bench_auth "$TOKENS"
bench_define '{"id":"'$TABLE'","title":"bench",
  "schema":{"properties":{"name":{"type":"string"},"flow":{"type":"number","dbType":"Double"},"kind":{"type":"string"}}}}'
# a project in use has its users' table: without it every log of a create
# would ask the store for the acting user in a table that is not there
curl -sf "${H[@]}" -X POST "http://127.0.0.1:$CORE_PORT/core/user" -d '{"id":"bench1","name":"bench1","password":"Bench-Pass-1"}' \
  >/dev/null || { echo "user create refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
URL="http://127.0.0.1:$CORE_PORT/core/t/$TABLE/d"
BODY='{"name":"pump","flow":42.5,"kind":"b"}'
curl -sf "${H[@]}" -X POST "$URL" -d "$BODY" >/dev/null || { echo "create refused" >&2; cat "$TMP/server.log" >&2; exit 1; }

if [ "${NB_BENCH_PREFILL:-0}" -gt 0 ]; then
  "$HELPER" fill "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$NB_BENCH_PREFILL" ||
    { echo "prefill failed" >&2; exit 1; }
  echo "prefilled: $NB_BENCH_PREFILL rows" >&2
fi

cat >"$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
LUA
echo "== core POST rows, $CONNS connections, $THREADS wrk threads, $WORKERS workers, $DURATION" >&2
bench_wrk "$URL" -s "$TMP/post.lua"
if echo "$WRK_OUT" | grep -q "Non-2xx"; then echo "some creates were refused:" >&2; tail -20 "$TMP/server.log" >&2; exit 1; fi
STORED="$(curl -sf -D - -o /dev/null "${H[@]}" "$URL?query=%7B%22withCount%22%3Atrue%2C%22limit%22%3A1%7D" \
  | awk -F': ' 'tolower($1)=="count" {print $2}' | tr -d '\r')"
echo "rows stored: $STORED" >&2

echo "== direct INSERT, prepared, $WORKERS threads" >&2
DIRECT_RATE="$("${CORE_PIN[@]}" "$HELPER" direct "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$WORKERS" "$SECONDS_RUN")"

echo "== direct, the create's own statements (id check; row, table record, log in one transaction), $WORKERS threads" >&2
SAME_RATE="$("${CORE_PIN[@]}" "$HELPER" same "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$WORKERS" "$SECONDS_RUN")"

echo "core:   $CORE_RATE rows/s"
echo "direct: $DIRECT_RATE rows/s (one INSERT)"
echo "direct: $SAME_RATE rows/s (the create's statements)"
echo "ratio core/direct: $(bench_ratio "$CORE_RATE" "$DIRECT_RATE") (one INSERT)"
echo "ratio core/direct: $(bench_ratio "$CORE_RATE" "$SAME_RATE") (the create's statements; goal: at least 0.30)"
