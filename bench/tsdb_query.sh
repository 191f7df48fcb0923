#!/usr/bin/env bash
# Load test of the history query: 10,000 points over one day in the
# measurement of table T; wrk (32 connections) on POST /core/data/query with
# the mean of t1 per minute over that day as root, against the real `core`;
# then wrk on InfluxDB's own /query with the statement the core writes for
# it. Prints both rates and their ratio (target: at least 0.5).
# Usage: bench/tsdb_query.sh [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
POINTS=10000
PROJECT=default
DBNAME="tsdbbench$$"

. "$ROOT/bench/core_server.sh"
bench_build core rows_query_bench
HELPER="$BUILD/bench/rows_query_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
curl -sf -XPOST "$NB_INFLUX_URL/query" --data-urlencode "q=CREATE DATABASE $DBNAME" >/dev/null
trap 'curl -sf -XPOST "$NB_INFLUX_URL/query" --data-urlencode "q=DROP DATABASE $DBNAME" >/dev/null || true; bench_cleanup' EXIT
bench_start_core "App.TSDB.DBName=$DBNAME"

# one day from 2023-05-01T00:00:00Z, a point every 8.64 s
python3 - "$POINTS" >"$TMP/points.lp" <<'PY'
import sys
n = int(sys.argv[1]); start = 1682899200000
for i in range(n):
    print(f"default_T,id=R t1={i % 100 + 0.5} {start + i * 86400000 // n}")
PY
curl -sf -XPOST "$NB_INFLUX_URL/write?db=$DBNAME&precision=ms" --data-binary "@$TMP/points.lp"

bench_auth "$HELPER"
# the query reads T's definition (its data points shape the answer)
bench_define '{"id":"T","title":"T","function":["device"],"device":{"tags":[{"id":"t1"}]},
  "schema":{"properties":{"name":{"type":"string"}}}}'
BODY='[{"tableId":"T","fields":["mean(t1)"],"where":["time >= '"'"'2023-05-01T00:00:00Z'"'"'","time < '"'"'2023-05-02T00:00:00Z'"'"'"],"group":["time(1m)"]}]'
STATEMENT="select  mean(\"t1\") from \"default_T\"      where time >= '2023-05-01T00:00:00Z' and time < '2023-05-02T00:00:00Z'  group by time(1m)    ;"
ROWS="$(curl -sf -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" -H "Content-Type: application/json" \
  -X POST "http://127.0.0.1:$CORE_PORT/core/data/query" -d "$BODY" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["results"][0]["series"][0]["values"]))')"
echo "rows per answer: $ROWS" >&2

lua() {  # method, body, headers...
  local f="$TMP/$RANDOM.lua"
  { echo "wrk.method = \"POST\""; echo "wrk.body = [==[$1]==]"; shift; for h in "$@"; do echo "wrk.headers[\"${h%%:*}\"] = \"${h#*: }\""; done; } >"$f"
  echo "$f"
}
CORE_LUA="$(lua "$BODY" "Authorization: Bearer $TOKEN" "x-request-project: $PROJECT" "Content-Type: application/json")"
FORM="$(python3 -c 'import sys,urllib.parse; print(urllib.parse.urlencode({"q": sys.argv[1], "db": sys.argv[2]}))' "$STATEMENT" "$DBNAME")"
INFLUX_LUA="$(lua "$FORM" "Content-Type: application/x-www-form-urlencoded")"
INFLUX_ROWS="$(curl -sf -X POST "$NB_INFLUX_URL/query" -H "Content-Type: application/x-www-form-urlencoded" --data "$FORM" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["results"][0]["series"][0]["values"]))')"
bench_same "rows per answer" "$ROWS" "$INFLUX_ROWS"

echo "== core POST /core/data/query, $CONNS connections, $THREADS threads, $DURATION" >&2
OUT="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$CORE_LUA" "http://127.0.0.1:$CORE_PORT/core/data/query")"
echo "$OUT" >&2
CORE_RATE="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
if grep -q "Non-2xx" <<<"$OUT"; then echo "some core requests were refused; no ratio" >&2; exit 1; fi
echo "== InfluxDB POST /query, same statement" >&2
OUT="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$INFLUX_LUA" "$NB_INFLUX_URL/query")"
echo "$OUT" >&2
DIRECT_RATE="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
if grep -q "Non-2xx" <<<"$OUT"; then echo "some InfluxDB requests were refused; no ratio" >&2; exit 1; fi

echo "core:   $CORE_RATE req/s"
echo "influx: $DIRECT_RATE req/s"
echo "ratio core/influx: $(bench_ratio "$CORE_RATE" "$DIRECT_RATE")"
