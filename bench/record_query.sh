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

TOKEN="$("$HELPER" token "$NB_REDIS_ADDR" "$KEY" "$PROJECT" benchroot)"
H=(-H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" -H "Content-Type: application/json")
for T in devA devB; do
  curl -sf "${H[@]}" -X POST "http://127.0.0.1:$CORE_PORT/core/t/schema" -d '{"id":"'$T'","title":"'$T'",
    "function":["device"],"schema":{"properties":{"name":{"type":"string"}}}}' >/dev/null ||
    { echo "definition refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
done
"$HELPER" seed "$WHERE" "$NB_REDIS_ADDR" "$PROJECT" "$ROWS"

QUERY='{"filter":{"param-t1":{"$gt":50}},"project":{"tableInfo.title":1,"tableData.name":1},"limit":50,"withCount":true}'
URL="http://127.0.0.1:$CORE_PORT/core/t/record?query=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")"
COUNT="$(curl -sf -D - -o /dev/null "${H[@]}" "$URL" | awk -F': ' 'tolower($1)=="count" {print $2}' | tr -d '\r')"
echo "records passing the realtime filter: $COUNT" >&2

echo "== core GET /core/t/record, $CONNS connections, $THREADS threads, $DURATION" >&2
OUT="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "${H[@]}" "$URL")"
echo "$OUT" >&2
CORE_RATE="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
echo "== direct reads, prepared, pipelined, $THREADS threads" >&2
SECONDS_RUN="$(python3 -c "import sys; s=sys.argv[1]; print(float(s[:-1]) * (60 if s.endswith('m') else 1))" "$DURATION")"
DIRECT_RATE="$("$HELPER" direct "$WHERE" "$NB_REDIS_ADDR" "$PROJECT" "$THREADS" "$SECONDS_RUN")"

echo "core:   $CORE_RATE req/s"
echo "direct: $DIRECT_RATE rounds/s"
echo "ratio core/direct: $(python3 -c "print(f'{float($CORE_RATE)/float($DIRECT_RATE):.2f}')")"
