#!/usr/bin/env bash
# Load test of the row create: wrk POSTs rows (name, flow, kind; the server
# gives each a fresh id) to /core/t/<table>/d of the real `core`, each create
# running the whole write road (checks, value rules, row and side rows in one
# transaction, table record, log, publications, flows); then the direct rate
# of inserting the same rows through the driver's C API with a prepared
# INSERT on as many threads as wrk uses. Prints both rates and their ratio.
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

command -v wrk >/dev/null || { echo "missing wrk (scripts/install-deps.sh installs it)" >&2; exit 1; }
if [ -z "${NB_BENCH_BUILD:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_SANITIZE=OFF \
    -DNB_BUILD_TESTS=OFF -DNB_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$BUILD" core rows_query_bench rows_write_bench >/dev/null
TOKENS="$BUILD/bench/rows_query_bench"
HELPER="$BUILD/bench/rows_write_bench"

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
  PROJECT="rowswrite$$"
  DB_ENV=("App.RelDB.DBType=postgres" "App.RelDB.Postgres.Host=$NB_PG_HOST" "App.RelDB.Postgres.Port=$NB_PG_PORT"
          "App.RelDB.Postgres.User=${NB_PG_USER:-postgres}" "App.RelDB.Postgres.DBName=postgres"
          "App.RelDB.Postgres.SSLMode=disable")
  WHERE="$NB_PG_HOST $NB_PG_PORT ${NB_PG_USER:-postgres}"
fi
mkdir -p "$TMP/files"
cd "$ROOT"
env "App.RunMode=release" "App.Log.Level=2" "App.RelDB.MaxOpenConns=$CONNS" "App.RelDB.MaxIdleConns=$CONNS" "App.JWTAuth.SigningKey=$KEY" "App.Root.UserName=benchroot" \
  "App.Redis.Addrs=$NB_REDIS_ADDR" "App.Etcd.Endpoints=$NB_ETCD_ENDPOINT" "App.EtcdConfig=/nimbrel/bench/$$/" \
  "App.MQ.MQTT.Port=${NB_MQTT_ADDR##*:}" "App.Server.HTTP.Port=$CORE_PORT" "App.Server.GRPC.Port=$(free_port)" \
  "App.FileServer.FileServer=$TMP/files" "${DB_ENV[@]}" \
  "$BUILD/cmd/core/core" -c configs/config.yaml >"$TMP/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null && break; sleep 0.1; done
curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null || { echo "core does not answer" >&2; cat "$TMP/server.log" >&2; exit 1; }

TOKEN="$("$TOKENS" token "$NB_REDIS_ADDR" "$KEY" "$PROJECT" benchroot)"
H=(-H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" -H "Content-Type: application/json")
curl -sf "${H[@]}" -X POST "http://127.0.0.1:$CORE_PORT/core/t/schema" -d '{"id":"'$TABLE'","title":"bench",
  "schema":{"properties":{"name":{"type":"string"},"flow":{"type":"number","dbType":"Double"},"kind":{"type":"string"}}}}' >/dev/null \
  || { echo "definition refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
URL="http://127.0.0.1:$CORE_PORT/core/t/$TABLE/d"
BODY='{"name":"pump","flow":42.5,"kind":"b"}'
curl -sf "${H[@]}" -X POST "$URL" -d "$BODY" >/dev/null || { echo "create refused" >&2; cat "$TMP/server.log" >&2; exit 1; }

cat >"$TMP/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
LUA
echo "== core POST rows, $CONNS connections, $THREADS threads, $DURATION" >&2
OUT="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -s "$TMP/post.lua" "${H[@]}" "$URL")"
echo "$OUT" >&2
CORE_RATE="$(echo "$OUT" | awk '/Requests\/sec/ {print $2}')"
if echo "$OUT" | grep -q "Non-2xx"; then echo "some creates were refused:" >&2; tail -20 "$TMP/server.log" >&2; exit 1; fi
STORED="$(curl -sf -D - -o /dev/null "${H[@]}" "$URL?query=%7B%22withCount%22%3Atrue%2C%22limit%22%3A1%7D" \
  | awk -F': ' 'tolower($1)=="count" {print $2}' | tr -d '\r')"
echo "rows stored: $STORED" >&2

echo "== direct INSERT, prepared, $THREADS threads" >&2
SECONDS_RUN="$(python3 -c "import sys; s=sys.argv[1]; print(float(s[:-1]) * (60 if s.endswith('m') else 1))" "$DURATION")"
DIRECT_RATE="$("$HELPER" direct "$DIALECT" "$WHERE" "$PROJECT" "$TABLE" "$THREADS" "$SECONDS_RUN")"

echo "core:   $CORE_RATE rows/s"
echo "direct: $DIRECT_RATE rows/s"
echo "ratio core/direct: $(python3 -c "print(f'{float($CORE_RATE)/float($DIRECT_RATE):.2f}')") (goal: at least 0.30)"
