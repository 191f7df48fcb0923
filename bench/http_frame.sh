#!/usr/bin/env bash
# Load test of the HTTP frame: wrk on loopback against GET /core/time of the
# real `core` executable (its whole middleware chain; Redis, etcd and the MQTT
# broker it needs run under $BUILD/servers), then against nginx serving a
# small static body, with the same connections and threads. Prints both
# rates, their p99 latencies and the ratio.
# Usage: bench/http_frame.sh [duration, default 10s] [connections, default 64]
# NB_BENCH_FRAME=1 measures the bare frame (bench/http_frame_server) instead.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-64}"
THREADS="${NB_BENCH_THREADS:-4}"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# A build folder given by NB_BENCH_BUILD is used as it is configured.
if [ -z "${NB_BENCH_BUILD:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_SANITIZE=OFF \
    -DNB_BUILD_TESTS=OFF -DNB_BUILD_BENCH=ON >/dev/null
fi
TMP="$(mktemp -d)"
chmod 755 "$TMP"  # nginx workers read the static body as another user
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

if [ "${NB_BENCH_FRAME:-0}" = 1 ]; then
  ninja -C "$BUILD" http_frame_server >/dev/null
  # The frame, with a language folder so the language middleware runs too.
  mkdir -p "$TMP/locale"
  echo '100030003: 未找到请求路由' >"$TMP/locale/zh.yaml"
  "$BUILD/bench/http_frame_server" 0 "$TMP/locale" >"$TMP/port" 2>"$TMP/server.log" &
  SERVER_PID=$!
  for _ in $(seq 50); do [ -s "$TMP/port" ] && break; sleep 0.1; done
  CORE_PORT="$(head -1 "$TMP/port")"
else
  ninja -C "$BUILD" core >/dev/null
  export NB_SERVERS_DIR="${NB_SERVERS_DIR:-$BUILD/servers}"
  bash "$ROOT/scripts/servers.sh" start redis etcd mosquitto influxdb >/dev/null
  eval "$(bash "$ROOT/scripts/servers.sh" env)"
  CORE_PORT="$(free_port)"
  mkdir -p "$TMP/data/files"
  cd "$ROOT"
  env \
    "App.RunMode=release" \
    "App.Log.Level=2" \
    "App.JWTAuth.SigningKey=$(head -c 48 /dev/urandom | base64 -w0)" \
    "App.Redis.Addrs=$NB_REDIS_ADDR" \
    "App.Etcd.Endpoints=$NB_ETCD_ENDPOINT" \
    "App.EtcdConfig=/nimbrel/bench/$$/" \
    "App.MQ.MQTT.Port=${NB_MQTT_ADDR##*:}" \
    "App.TSDB.Influx.Addr=$NB_INFLUX_URL" \
    "App.Server.HTTP.Port=$CORE_PORT" \
    "App.Server.GRPC.Port=$(free_port)" \
    "App.RelDB.Sqlite3.Path=$TMP/data/core.db" \
    "App.FileServer.FileServer=$TMP/data/files" \
    "$BUILD/cmd/core/core" -c configs/config.yaml >"$TMP/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null && break; sleep 0.1; done
fi
[ -n "$CORE_PORT" ] || { echo "server did not start" >&2; cat "$TMP/server.log" >&2; exit 1; }

# nginx with its own prefix and configuration.
NGINX_PORT="$(free_port)"
mkdir -p "$TMP/nginx/logs" "$TMP/nginx/html"
printf '1765771200000' >"$TMP/nginx/html/time"
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/nginx/html;
    location = /core/time { default_type "application/json; charset=utf-8"; try_files /time =404; }
  }
}
CONF
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$NGINX_PORT/core/time" >/dev/null && break; sleep 0.1; done

curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null || { echo "core does not answer" >&2; cat "$TMP/server.log" >&2; exit 1; }

run() {  # url → "requests/s p99"
  local out
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$1")"
  echo "$out" >&2
  # a refused request is not the reply the other side gave
  if grep -q "Non-2xx" <<<"$out"; then echo "$1: some requests were refused; no ratio" >&2; exit 1; fi
  local rate p99
  rate="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p99="$(echo "$out" | awk '$1=="99%" {print $2}')"
  echo "$rate $p99"
}

echo "== core GET /core/time (port $CORE_PORT), $CONNS connections, $DURATION" >&2
read -r CORE_RATE CORE_P99 < <(run "http://127.0.0.1:$CORE_PORT/core/time")
echo "== nginx static body (port $NGINX_PORT)" >&2
read -r NGINX_RATE NGINX_P99 < <(run "http://127.0.0.1:$NGINX_PORT/core/time")

# both sides answer the same body: the clock's milliseconds, as many bytes
CORE_BODY="$(curl -sf "http://127.0.0.1:$CORE_PORT/core/time")"
NGINX_BODY="$(curl -sf "http://127.0.0.1:$NGINX_PORT/core/time")"
if [ -z "$CORE_BODY" ] || [ "${#CORE_BODY}" != "${#NGINX_BODY}" ]; then
  echo "different work (body bytes): core '${CORE_BODY}', nginx '${NGINX_BODY}'; no ratio" >&2
  exit 1
fi
[ -n "$CORE_RATE" ] && [ -n "$NGINX_RATE" ] || { echo "a side did not run; no ratio" >&2; exit 1; }
echo "same work (body bytes): ${#CORE_BODY}" >&2
RATIO="$(python3 -c "print(f'{float($CORE_RATE)/float($NGINX_RATE):.2f}')")"
echo "core:  $CORE_RATE req/s, p99 $CORE_P99"
echo "nginx: $NGINX_RATE req/s, p99 $NGINX_P99"
echo "ratio core/nginx: $RATIO"
