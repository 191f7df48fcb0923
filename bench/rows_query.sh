#!/usr/bin/env bash
# Load test of the row list query: 10,000 rows in a work table (id, name,
# flow, kind, online); wrk on GET /core/t/<table>/d with the filter
# kind = "b" and flow > 50, sort -flow, limit 50, withCount, against the real
# `core`; then the same SQL (page and count) through the driver's C API with
# prepared statements. Both sides get one CPU budget (bench_split in
# bench/core_server.sh): the direct loop runs on the core's CPUs with as many
# threads as the core has request workers, wrk on CPUs of its own; on
# PostgreSQL the store server runs on the core's CPUs for both sides
# (bench_pin_store), and the seeded table is vacuumed and analysed before
# the rounds, as autovacuum would. NB_BENCH_ROUNDS rounds (default 3), each
# running both sides back to back, the side that goes first taking turns;
# every round checks that both read the same rows. Prints the split, each
# round's two rates and their ratio, then the medians of the rates and the
# median of the rounds' ratios.
# Usage: bench/rows_query.sh [sqlite|postgres] [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DIALECT="${1:-sqlite}"
DURATION="${2:-10s}"
CONNS="${3:-32}"
ROWS=10000
TABLE=pumps
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_split
THREADS="$(bench_wrk_threads 4)"
bench_build core rows_query_bench
HELPER="$BUILD/bench/rows_query_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
[ "$DIALECT" = postgres ] && BENCH_SERVERS="$BENCH_SERVERS postgres"
bench_start_servers
bench_db "$DIALECT" "rowsbench$$"
# the project's schema goes with the run
[ "$DIALECT" = postgres ] && trap 'bench_cleanup; "$HELPER" drop "$WHERE" "$PROJECT" || true' EXIT
[ "$DIALECT" = postgres ] && bench_pin_store
# as many workers, and store connections kept, as the direct loop has threads
# (each with its own connection)
bench_start_core "App.Server.HTTP.Workers=$WORKERS" "App.RelDB.MaxOpenConns=$WORKERS" "App.RelDB.MaxIdleConns=$WORKERS"

bench_auth "$HELPER"
bench_define '{"id":"'$TABLE'","title":"bench",
  "schema":{"properties":{"name":{"type":"string"},"flow":{"type":"number"},"kind":{"type":"string"},
  "online":{"type":"boolean"}}}}'
"$HELPER" seed "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$ROWS"

QUERY='{"filter":{"kind":"b","flow":{"$gt":50}},"sort":{"flow":-1},"limit":50,"withCount":true,"project":{"name":1,"flow":1,"kind":1,"online":1}}'
URL="http://127.0.0.1:$CORE_PORT/core/t/$TABLE/d?query=$(bench_quote "$QUERY")"
CORE_READ="$(bench_page "$URL")"
echo "rows of the page and rows answered by the filter: $CORE_READ" >&2

core_side() {
  echo "== round $round: core GET rows list, $CONNS connections, $THREADS wrk threads, $WORKERS workers, $DURATION" >&2
  bench_wrk "$URL"
  CORE_READ="$(bench_page "$URL")"
}
direct_side() {
  echo "== round $round: direct SQL, prepared, $WORKERS threads" >&2
  read -r DIRECT_RATE DIRECT_READ < <("${CORE_PIN[@]}" "$HELPER" direct "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$WORKERS" "$SECONDS_RUN")
}
same_rows() { bench_same "rows of the page, rows counted" "$CORE_READ" "$DIRECT_READ"; }
bench_core_direct "$URL" same_rows

echo "split:  core and direct on CPUs ${CORE_CPUS:-any}, $WORKERS workers / threads; wrk on CPUs ${WRK_CPUS:-any}, $THREADS threads"
echo "core:   $CORE_MEDIAN req/s (median of $ROUNDS rounds)"
echo "direct: $DIRECT_MEDIAN rounds/s (page + count; median of $ROUNDS rounds)"
echo "ratio core/direct: $RATIO (median of the rounds' ratios)"
