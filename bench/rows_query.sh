#!/usr/bin/env bash
# Load test of the row list query: 10,000 rows in a work table (id, name,
# flow, kind, online); wrk on GET /core/t/<table>/d with the filter
# kind = "b" and flow > 50, sort -flow, limit 50, withCount, against the real
# `core`; then the same SQL (page and count) through the driver's C API with
# prepared statements on as many threads as wrk uses. Prints both rates and
# their ratio.
# Usage: bench/rows_query.sh [sqlite|postgres] [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DIALECT="${1:-sqlite}"
DURATION="${2:-10s}"
CONNS="${3:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
ROWS=10000
TABLE=pumps
PROJECT=default

command -v wrk >/dev/null || { echo "missing wrk (scripts/install-deps.sh installs it)" >&2; exit 1; }
if [ -z "${NB_BENCH_BUILD:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_SANITIZE=OFF \
    -DNB_BUILD_TESTS=OFF -DNB_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$BUILD" core rows_query_bench >/dev/null
HELPER="$BUILD/bench/rows_query_bench"

TMP="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

export NB_SERVERS_DIR="${NB_SERVERS_DIR:-$BUILD/servers}"
SERVERS="redis etcd mosquitto"
[ "$DIALECT" = postgres ] && SERVERS="$SERVERS postgres"
bash "$ROOT/scripts/servers.sh" start $SERVERS >/dev/null
eval "$(bash "$ROOT/scripts/servers.sh" env)"

KEY="$(head -c 48 /dev/urandom | base64 -w0)"
CORE_PORT="$(free_port)"
DB_ENV=("App.RelDB.DBType=sqlite3" "App.RelDB.Sqlite3.Path=$TMP/core.db")
WHERE="$TMP/core.db"
if [ "$DIALECT" = postgres ]; then
  PROJECT="rowsbench$$"
  DB_ENV=("App.RelDB.DBType=postgres" "App.RelDB.Postgres.Host=$NB_PG_HOST" "App.RelDB.Postgres.Port=$NB_PG_PORT"
          "App.RelDB.Postgres.User=${NB_PG_USER:-postgres}" "App.RelDB.Postgres.DBName=postgres"
          "App.RelDB.Postgres.SSLMode=disable")
  WHERE="$NB_PG_HOST $NB_PG_PORT ${NB_PG_USER:-postgres}"
fi
mkdir -p "$TMP/files"
cd "$ROOT"
env "App.RunMode=release" "App.Log.Level=2" "App.JWTAuth.SigningKey=$KEY" "App.Root.UserName=benchroot" \
  "App.Redis.Addrs=$NB_REDIS_ADDR" "App.Etcd.Endpoints=$NB_ETCD_ENDPOINT" "App.EtcdConfig=/nimbrel/bench/$$/" \
  "App.MQ.MQTT.Port=${NB_MQTT_ADDR##*:}" "App.Server.HTTP.Port=$CORE_PORT" "App.Server.GRPC.Port=$(free_port)" \
  "App.FileServer.FileServer=$TMP/files" "${DB_ENV[@]}" \
  "$BUILD/cmd/core/core" -c configs/config.yaml >"$TMP/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null || { echo "core does not answer" >&2; cat "$TMP/server.log" >&2; exit 1; }

TOKEN="$("$HELPER" token "$NB_REDIS_ADDR" "$KEY" "$PROJECT" benchroot)"
H=(-H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" -H "Content-Type: application/json")
curl -sf "${H[@]}" -X POST "http://127.0.0.1:$CORE_PORT/core/t/schema" -d '{"id":"'$TABLE'","title":"bench",
  "schema":{"properties":{"name":{"type":"string"},"flow":{"type":"number"},"kind":{"type":"string"},
  "online":{"type":"boolean"}}}}' >/dev/null || { echo "definition refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
"$HELPER" seed "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$ROWS"

QUERY='{"filter":{"kind":"b","flow":{"$gt":50}},"sort":{"flow":-1},"limit":50,"withCount":true,"project":{"name":1,"flow":1,"kind":1,"online":1}}'
URL="http://127.0.0.1:$CORE_PORT/core/t/$TABLE/d?query=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")"
COUNT="$(curl -sf -D - -o /dev/null "${H[@]}" "$URL" | awk -F': ' 'tolower($1)=="count" {print $2}' | tr -d '\r')"
echo "rows answered by the filter: $COUNT" >&2

echo "== core GET rows list, $CONNS connections, $THREADS threads, $DURATION" >&2
OUT="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "${H[@]}" "$URL")"
echo "$OUT" >&2
CORE_RATE="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
echo "== direct SQL, prepared, $THREADS threads" >&2
SECONDS_RUN="$(python3 -c "import sys; s=sys.argv[1]; print(float(s[:-1]) * (60 if s.endswith('m') else 1))" "$DURATION")"
DIRECT_RATE="$("$HELPER" direct "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$THREADS" "$SECONDS_RUN")"

echo "core:   $CORE_RATE req/s"
echo "direct: $DIRECT_RATE rounds/s (page + count)"
echo "ratio core/direct: $(python3 -c "print(f'{float($CORE_RATE)/float($DIRECT_RATE):.2f}')")"
