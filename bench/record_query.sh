#!/usr/bin/env bash
# Load test of the asset record list: two device tables of 1,000 rows, each
# row with its asset record and a realtime hash "<project>:<table>:<row>:data";
# wrk on GET /core/t/record as the root user with a realtime filter, the
# work table's title and the row's name, limit 50 and the count, against the
# real `core` on SQLite; then the same reads (records, tables, one row query
# per table, one pipelined HGETALL per row) through the sqlite3 C API with
# prepared statements and hiredis on as many threads as wrk uses. Prints both
# rates and their ratio.
# Usage: bench/record_query.sh [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
ROWS=1000
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_build core record_query_bench
HELPER="$BUILD/bench/record_query_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core

bench_auth "$HELPER"
for T in devA devB; do
  bench_define '{"id":"'$T'","title":"'$T'","function":["device"],"schema":{"properties":{"name":{"type":"string"}}}}'
done
"$HELPER" seed "$WHERE" "$NB_REDIS_ADDR" "$PROJECT" "$ROWS"

QUERY='{"filter":{"param-t1":{"$gt":50}},"project":{"tableInfo.title":1,"tableData.name":1},"limit":50,"withCount":true}'
URL="http://127.0.0.1:$CORE_PORT/core/t/record?query=$(bench_quote "$QUERY")"
CORE_READ="$(bench_page "$URL")"
echo "records of the page and records passing the realtime filter: $CORE_READ" >&2

echo "== core GET /core/t/record, $CONNS connections, $THREADS threads, $DURATION" >&2
bench_wrk "$URL"
echo "== direct reads, prepared, pipelined, $THREADS threads" >&2
read -r DIRECT_RATE DIRECT_READ < <("$HELPER" direct "$WHERE" "$NB_REDIS_ADDR" "$PROJECT" "$THREADS" "$SECONDS_RUN")
bench_same "records of the page, records passing the filter" "$CORE_READ" "$DIRECT_READ"

echo "core:   $CORE_RATE req/s"
echo "direct: $DIRECT_RATE rounds/s"
echo "ratio core/direct: $(bench_ratio "$CORE_RATE" "$DIRECT_RATE")"
