#!/usr/bin/env bash
# Load test of the asset record list: two device tables of 1,000 rows, each
# row with its asset record and a realtime hash "<project>:<table>:<row>:data";
# wrk on GET /core/t/record as the root user with a realtime filter, the
# work table's title and the row's name, limit 50 and the count, against the
# real `core` on SQLite; then the same reads (records, tables, one row query
# per table, one pipelined HGETALL per row) through the sqlite3 C API with
# prepared statements and hiredis on as many threads as wrk uses. The core
# and the direct reads run on the same CPUs, wrk on CPUs of its own
# (bench_split in bench/core_server.sh). NB_BENCH_ROUNDS rounds (default 3),
# each running both sides back to back, the side that goes first taking
# turns; before the rounds and after each, both sides must read the same
# records, hashes and page. Prints each round's two rates and their ratio,
# then the medians of the rates and the median of the rounds' ratios.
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
bench_split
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

QUERY='{"filter":{"param-t1":{"$gt":50}},"project":{"tableInfo.title":1,"tableData.name":1,"device":1},"limit":50,"withCount":true}'
URL="http://127.0.0.1:$CORE_PORT/core/t/record?query=$(bench_quote "$QUERY")"
# Both sides must do the same work before a ratio means anything: the
# records read, one realtime hash per record, the records passing and the
# page with its work table's title and row's name. The core's hash reads
# are the Redis server's HGETALL count across one request.
hgetalls() { redis-cli -u "redis://$NB_REDIS_ADDR" INFO commandstats | awk -F'[=,:]' '/^cmdstat_hgetall:/ {print $3}'; }
same_reads() {
  local before
  before="$(hgetalls)"
  COUNT="$(curl -sf -D "$TMP/head" -o "$TMP/body" "${H[@]}" "$URL" && awk -F': ' 'tolower($1)=="count" {print $2}' "$TMP/head" | tr -d '\r')"
  CORE_HASHES=$(( $(hgetalls) - ${before:-0} ))
  PAGE="$(python3 -c 'import json, sys
page = json.load(open(sys.argv[1]))
print(sum(1 for r in page if r.get("tableInfo", {}).get("title") and r.get("tableData", {}).get("name") and isinstance(r.get("device"), dict)))' "$TMP/body")"
  read -r D_RECORDS D_HASHES D_PASSING D_PAGE <<<"$("$HELPER" work "$WHERE" "$NB_REDIS_ADDR" "$PROJECT")"
  echo "records read: direct $D_RECORDS; hashes read: core $CORE_HASHES, direct $D_HASHES;" \
    "passing: core $COUNT, direct $D_PASSING; page: core $PAGE, direct $D_PAGE" >&2
  # other clients of a shared Redis may add to the core's count, never take from it
  if [ "$COUNT" != "$D_PASSING" ] || [ "$PAGE" != "$D_PAGE" ] || [ "$D_HASHES" != "$D_RECORDS" ] ||
     [ "$CORE_HASHES" -lt "$D_HASHES" ]; then
    echo "the core and the direct reads did different work${round:+ (round $round)}; no ratio" >&2
    exit 1
  fi
}
same_reads

core_side() {
  echo "== round $round: core GET /core/t/record, $CONNS connections, $THREADS threads, $DURATION" >&2
  bench_wrk "$URL"
}
direct_side() {
  echo "== round $round: direct reads, prepared, pipelined, $THREADS threads" >&2
  DIRECT_RATE="$("${CORE_PIN[@]}" "$HELPER" direct "$WHERE" "$NB_REDIS_ADDR" "$PROJECT" "$THREADS" "$SECONDS_RUN")"
}
bench_core_direct "$URL" same_reads

echo "split:  core and direct on CPUs ${CORE_CPUS:-any}, $THREADS direct threads; wrk on CPUs ${WRK_CPUS:-any}, $THREADS threads"
echo "core:   $CORE_MEDIAN req/s (median of $ROUNDS rounds)"
echo "direct: $DIRECT_MEDIAN rounds/s (median of $ROUNDS rounds)"
echo "ratio core/direct: $RATIO (median of the rounds' ratios)"
