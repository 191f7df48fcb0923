#!/usr/bin/env bash
# Load test of the row create: wrk POSTs rows (name, flow, kind; the server
# gives each a fresh id) to /core/t/<table>/d of the real `core`, each create
# running the whole write road (checks, value rules, row and side rows in one
# transaction, table record, log, publications, flows), against two
# references on as many threads as the core has request workers: the
# target, the same rows inserted through the driver's C API with one
# prepared INSERT each (into an empty table of their own each time), and for
# comparison the create's own statements (the id check, then the row, its
# table record and its log in one transaction, into the core's tables).
# The table is filled to the small size (10,000 rows, with their table
# records and logs) and NB_BENCH_ROUNDS rounds (default 3) run there, each
# running the core and both references back to back, the side that goes
# first taking turns; the rows the create's own statements stored are
# removed after each of their runs, so that only the core's creates grow
# the table. Then the table is filled to the large size (100,000 rows, or
# more: as many times the small rounds' median size as the large size is
# the small one) and the core runs as many passes there, to show that a
# create's cost does not grow with the table. Every side's stored rows are
# counted in every pass: a side that did not store one row (and, for the
# creates, one table record and one log) per create it counted stops the
# run before the ratios. Prints each round's rates and ratios and each
# large pass's rate, with the table's rows at its start; then the medians
# of the rates, the medians of the rounds' ratios (the goal on the
# one-INSERT reference) and the cost of a create at the large size against
# the small one (the ratio of the core's medians).
# NB_BENCH_SIZES: the two table sizes (default "10000 100000"). The core and
# the direct loop get one CPU budget (bench_split in bench/core_server.sh),
# wrk CPUs of its own; on PostgreSQL the store server runs on the core's
# CPUs for both sides (bench_pin_store).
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
# the run's project leaves the shared PostgreSQL server with the core
[ "$DIALECT" = postgres ] && trap 'bench_cleanup; "$HELPER" drop "$WHERE" "$PROJECT" || true' EXIT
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

read -r SMALL LARGE <<<"${NB_BENCH_SIZES:-10000 100000}"
counts() { "$HELPER" count "$DIALECT" "$WHERE" "$PROJECT" "$@"; }
# fills the work table (with records and logs) up to $1 rows
FILLED=0
fill_to() {
  local now
  now="$(counts "$TABLE")"
  [ "$now" -lt "$1" ] || return 0
  "$HELPER" fill "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" $(($1 - now)) $((FILLED + 1)) ||
    { echo "prefill failed" >&2; exit 1; }
  FILLED=$((FILLED + $1 - now))
  echo "table filled to $1 rows" >&2
}
# checks that the three tables grew together by one per create counted:
# $1 the counts before, $2 after, $3 and $4 the least and most creates
same_growth() {
  local before after
  read -r -a before <<<"$1"
  read -r -a after <<<"$2"
  local rows=$((after[0] - before[0])) records=$((after[1] - before[1])) logs=$((after[2] - before[2]))
  echo "stored: $rows rows, $records table records, $logs logs for $3 creates" >&2
  if [ "$rows" -lt "$3" ] || [ "$rows" -gt "$4" ] || [ "$records" != "$rows" ] || [ "$logs" != "$rows" ]; then
    echo "different work (rows stored): $rows rows, $records records, $logs logs for $3 creates; no ratio" >&2
    exit 1
  fi
}

cat >"$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
LUA
# one pass of wrk's creates: sets CORE_RATE and START, the table's rows at
# its start
core_pass() {
  local before
  before="$(counts "$TABLE" table_record log)"
  START="${before%% *}"
  echo "== $1: core POST rows, table from $START rows, $CONNS connections, $THREADS wrk threads, $WORKERS workers, $DURATION" >&2
  bench_wrk "$URL" -s "$TMP/post.lua"
  # creates wrk gave up on at the end of its time may still be stored: at
  # most one per connection
  sleep 1
  same_growth "$before" "$(counts "$TABLE" table_record log)" "$WRK_REQUESTS" $((WRK_REQUESTS + CONNS))
}
core_side() { core_pass "round $round"; }
direct_side() {
  echo "== round $round: direct INSERT, prepared, $WORKERS threads" >&2
  read -r DIRECT_RATE DIRECT_ROUNDS < <("${CORE_PIN[@]}" "$HELPER" direct "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$WORKERS" "$SECONDS_RUN" "$round")
  bench_same "rows stored by one prepared INSERT each" "$(counts "${TABLE}_direct_$round")" "$DIRECT_ROUNDS"
}
same_side() {
  echo "== round $round: direct, the create's own statements (id check; row, table record, log in one transaction), $WORKERS threads" >&2
  local before removed
  before="$(counts "$TABLE" table_record log)"
  read -r SAME_RATE SAME_ROUNDS < <("${CORE_PIN[@]}" "$HELPER" same "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$WORKERS" "$SECONDS_RUN" "$round")
  [ -n "$SAME_ROUNDS" ] || { echo "the create's statements failed" >&2; exit 1; }
  same_growth "$before" "$(counts "$TABLE" table_record log)" "$SAME_ROUNDS" "$SAME_ROUNDS"
  # the reference's rows leave again: the core's next pass meets the table
  # its own creates left
  removed="$("$HELPER" unsame "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$round")"
  [ "$removed" = "$SAME_ROUNDS $SAME_ROUNDS $SAME_ROUNDS" ] ||
    { echo "removing the create's statements' rows took '$removed' (rows, records, logs), not $SAME_ROUNDS each" >&2; exit 1; }
}

bench_rounds
core_rates=() core_starts=() direct_rates=() same_rates=() direct_ratios=() same_ratios=()
fill_to "$SMALL"
for round in $(seq "$ROUNDS"); do
  mapfile -t order < <(bench_order "$round" core direct same)
  for side in "${order[@]}"; do "${side}_side"; done
  direct_ratio="$(bench_ratio "$CORE_RATE" "$DIRECT_RATE")"
  same_ratio="$(bench_ratio "$CORE_RATE" "$SAME_RATE")"
  echo "round $round (${order[0]} first): core $CORE_RATE rows/s (table from $START rows)," \
    "direct $DIRECT_RATE rows/s (one prepared INSERT), $SAME_RATE rows/s (the create's own statements);" \
    "ratios $direct_ratio (one prepared INSERT), $same_ratio (the create's own statements)"
  core_rates+=("$CORE_RATE") core_starts+=("$START") direct_rates+=("$DIRECT_RATE") same_rates+=("$SAME_RATE")
  direct_ratios+=("$direct_ratio") same_ratios+=("$same_ratio")
done
SMALL_RATE="$(bench_median "${core_rates[@]}")"
SMALL_AT="$(bench_median "${core_starts[@]}")"

# the small rounds grew the table by the core's creates: the large passes
# start at least the sizes' ratio above where the small ones ran
fill_to "$(python3 -c "import math; print(max($LARGE, math.ceil($SMALL_AT * $LARGE / $SMALL)))")"
large_rates=() large_starts=()
for pass in $(seq "$ROUNDS"); do
  core_pass "large pass $pass"
  echo "large pass $pass: core $CORE_RATE rows/s (table from $START rows)"
  large_rates+=("$CORE_RATE") large_starts+=("$START")
done
LARGE_RATE="$(bench_median "${large_rates[@]}")"
LARGE_AT="$(bench_median "${large_starts[@]}")"

echo "dialect: $DIALECT"
echo "core:   $SMALL_RATE rows/s (table at $SMALL_AT rows; median of $ROUNDS rounds)"
echo "core:   $LARGE_RATE rows/s (table at $LARGE_AT rows; median of $ROUNDS passes)"
echo "direct: $(bench_median "${direct_rates[@]}") rows/s (one prepared INSERT per row; median of $ROUNDS rounds)"
echo "direct: $(bench_median "${same_rates[@]}") rows/s (the create's own statements; median of $ROUNDS rounds)"
echo "ratio core/direct: $(bench_median "${same_ratios[@]}") (the create's own statements; median of the rounds' ratios)"
echo "ratio core/direct: $(bench_median "${direct_ratios[@]}") (one prepared INSERT; median of the rounds' ratios; goal: at least 0.30)"
echo "create time at $LARGE_AT rows / at $SMALL_AT rows: $(bench_ratio "$SMALL_RATE" "$LARGE_RATE") (the core's medians; goal: at most 1.20)"
