#!/usr/bin/env bash
# Load test of the operation-log list: 200,000 logs of 50 users over 20 work
# tables (SQLite); wrk on GET /core/log (newest first, 50 a page, the count,
# the acting user's name and the work table's title) as the root user and as
# a user who sees two of the tables; then the same reads (count, page, the
# page's users and tables) through the sqlite3 C API with prepared
# statements on as many threads as wrk uses. Prints the rates and ratios.
# Usage: bench/log_list.sh [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
LOGS="${NB_BENCH_LOGS:-200000}"
PROJECT=default
NARROWED=benchuser

. "$ROOT/bench/core_server.sh"
bench_build core log_list_bench
HELPER="$BUILD/bench/log_list_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core
"$HELPER" seed "$WHERE" "$PROJECT" "$LOGS" 50 20 "$NARROWED"
bench_auth "$HELPER"
# the narrowed user's two tables, set as an administrator sets them
curl -sf "${H[@]}" -X PATCH "http://127.0.0.1:$CORE_PORT/core/user/$NARROWED" \
  -d '{"onlyNode":true,"tableSetting":[{"id":"t0","title":"table 0"},{"id":"t1","title":"table 1"}]}' >/dev/null ||
  { echo "the user's scope was refused" >&2; cat "$TMP/server.log" >&2; exit 1; }

QUERY='{"sort":{"time":-1},"limit":50,"withCount":true,"project":{"user.name":1,"table.title":1}}'
URL="http://127.0.0.1:$CORE_PORT/core/log?query=$(bench_quote "$QUERY")"

declare -A CORE DIRECT
for WHO in root narrowed; do
  if [ "$WHO" = root ]; then bench_auth "$HELPER"; else
    TOKEN="$("$HELPER" token "$NB_REDIS_ADDR" "$KEY" "$PROJECT" "$NARROWED")"
    H=(-H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" -H "Content-Type: application/json")
  fi
  CORE_READ="$(bench_page "$URL")"
  COUNT="${CORE_READ#* }"
  [ -n "$COUNT" ] && [ "$COUNT" != 0 ] || { echo "the $WHO list is empty" >&2; cat "$TMP/server.log" >&2; exit 1; }
  echo "logs the $WHO user sees: $COUNT" >&2
  echo "== core GET /core/log as $WHO, $CONNS connections, $THREADS threads, $DURATION" >&2
  bench_wrk "$URL"
  CORE[$WHO]="$CORE_RATE"
  echo "== direct reads as $WHO, prepared, $THREADS threads" >&2
  read -r RATE DIRECT_READ < <("$HELPER" direct "$WHERE" "$THREADS" "$SECONDS_RUN" "$WHO")
  bench_same "logs of the $WHO page, logs counted" "$CORE_READ" "$DIRECT_READ"
  DIRECT[$WHO]="$RATE"
done

for WHO in root narrowed; do
  echo "$WHO core:   ${CORE[$WHO]} req/s"
  echo "$WHO direct: ${DIRECT[$WHO]} pages/s"
  echo "$WHO ratio core/direct: $(bench_ratio "${CORE[$WHO]}" "${DIRECT[$WHO]}")"
done
echo "target: root ratio >= 0.3"
