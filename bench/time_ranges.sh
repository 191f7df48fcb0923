#!/usr/bin/env bash
# Load test of relative time ranges in a row list: 100,000 rows in a work
# table on SQLite, their datetime column D spread over the last 90 days and
# indexed; wrk on GET /core/t/<table>/d (limit 50, withCount) with
# {"D":"前7天"}, then in the same run with the absolute bounds of that window
# written as client time texts. Prints both rates and their ratio.
# Usage: bench/time_ranges.sh [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
ROWS=100000
TABLE=ranges
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_build core time_ranges_bench
HELPER="$BUILD/bench/time_ranges_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core

bench_auth "$HELPER"
bench_define '{"id":"'$TABLE'","title":"bench",
  "schema":{"properties":{"name":{"type":"string"},"D":{"type":"string","format":"datetime"}}}}'
"$HELPER" seed "$WHERE" "$TABLE" "$ROWS"

# the window of 前7天: the seven whole days before today, local midnights
read -r FROM TO < <(python3 -c '
import datetime
t = datetime.datetime.now().replace(hour=0, minute=0, second=0, microsecond=0)
f = t - datetime.timedelta(days=7)
print(f.strftime("%Y-%m-%d_%H:%M:%S"), t.strftime("%Y-%m-%d_%H:%M:%S"))')
FROM="${FROM/_/ }"
TO="${TO/_/ }"
RELATIVE='{"filter":{"D":"前7天"},"limit":50,"withCount":true}'
ABSOLUTE='{"filter":{"D":{"$gte":"'"$FROM"'","$lt":"'"$TO"'"}},"limit":50,"withCount":true}'
count() { curl -sf -D - -o /dev/null "${H[@]}" "$1" | awk -F': ' 'tolower($1)=="count" {print $2}' | tr -d '\r'; }
REL_URL="http://127.0.0.1:$CORE_PORT/core/t/$TABLE/d?query=$(bench_quote "$RELATIVE")"
ABS_URL="http://127.0.0.1:$CORE_PORT/core/t/$TABLE/d?query=$(bench_quote "$ABSOLUTE")"
REL_COUNT="$(count "$REL_URL")"
ABS_COUNT="$(count "$ABS_URL")"
echo "rows in the window: relative $REL_COUNT, absolute $ABS_COUNT ($FROM .. $TO)" >&2
[ "$REL_COUNT" = "$ABS_COUNT" ] || { echo "the two filters answer different rows" >&2; exit 1; }

echo "== core GET, relative window, $CONNS connections, $THREADS threads, $DURATION" >&2
bench_wrk "$REL_URL"
RELATIVE_RATE="$CORE_RATE"
echo "== core GET, absolute window" >&2
bench_wrk "$ABS_URL"
ABSOLUTE_RATE="$CORE_RATE"

echo "relative: $RELATIVE_RATE req/s"
echo "absolute: $ABSOLUTE_RATE req/s"
echo "ratio relative/absolute: $(bench_ratio "$RELATIVE_RATE" "$ABSOLUTE_RATE") (target >= 0.95)"
