#!/usr/bin/env bash
# Load test of the HTTP frame: wrk on loopback against GET /core/time of the
# real `core` executable (its whole middleware chain; Redis, etcd and the MQTT
# broker it needs run under $BUILD/servers), and against nginx serving a
# small static body, with the same connections and threads. The core and
# nginx (as many workers as it has CPUs) run on the same CPUs, wrk on CPUs of
# its own (bench_split in bench/core_server.sh). NB_BENCH_ROUNDS rounds
# (default 3), each running both sides back to back, the side that goes
# first taking turns; in every round both must answer the same bytes. Prints
# each round's two rates, p99 latencies and their ratios, then the medians
# of the rates and p99s and the medians of the rounds' ratios (goals: rate
# at least 0.80 of nginx's, p99 at most 1.30 times nginx's).
# Usage: bench/http_frame.sh [duration, default 10s] [connections, default 64]
# NB_BENCH_FRAME=1 measures the bare frame (bench/http_frame_server) instead.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-64}"

command -v nginx >/dev/null || { echo "missing nginx (scripts/install-deps.sh installs it)" >&2; exit 1; }

. "$ROOT/bench/core_server.sh"
chmod 755 "$TMP"  # nginx workers read the static body as another user
NGINX_PID=""
trap '[ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null; bench_cleanup' EXIT
H=()
bench_split
THREADS="$(bench_wrk_threads 2)"
CORE_N="$(taskset -c "${CORE_CPUS:-0-$(($(nproc) - 1))}" nproc)"

if [ "${NB_BENCH_FRAME:-0}" = 1 ]; then
  bench_build http_frame_server
  # The frame, with a language folder so the language middleware runs too.
  mkdir -p "$TMP/locale"
  echo '100030003: 未找到请求路由' >"$TMP/locale/zh.yaml"
  "${CORE_PIN[@]}" "$BUILD/bench/http_frame_server" 0 "$TMP/locale" >"$TMP/port" 2>"$TMP/server.log" &
  SERVER_PID=$!
  for _ in $(seq 50); do [ -s "$TMP/port" ] && break; sleep 0.1; done
  CORE_PORT="$(head -1 "$TMP/port")"
  [ -n "$CORE_PORT" ] || { echo "server did not start" >&2; cat "$TMP/server.log" >&2; exit 1; }
else
  bench_build core
  BENCH_SERVERS="redis etcd mosquitto influxdb"
  bench_start_servers
  bench_db sqlite ""
  bench_start_core
fi

# nginx with its own prefix and configuration, on the core's CPUs.
NGINX_PORT="$(free_port)"
mkdir -p "$TMP/nginx/logs" "$TMP/nginx/html"
printf '1765771200000' >"$TMP/nginx/html/time"
cat >"$TMP/nginx/nginx.conf" <<CONF
worker_processes $([ -n "$CORE_CPUS" ] && echo "$CORE_N" || echo auto);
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
"${CORE_PIN[@]}" nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$NGINX_PORT/core/time" >/dev/null && break; sleep 0.1; done

curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null || { echo "core does not answer" >&2; cat "$TMP/server.log" >&2; exit 1; }
curl -sf "http://127.0.0.1:$NGINX_PORT/core/time" >/dev/null || { echo "nginx does not answer" >&2; cat "$TMP/nginx/logs/error.log" >&2; exit 1; }

# wrk's p99 ("850.00us", "1.23ms", "1.02s") in milliseconds
p99_ms() {
  echo "$WRK_OUT" | awk '$1 == "99%" {
    v = $2 + 0; u = $2; sub(/^[0-9.]+/, "", u)
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000; else if (u != "ms") v = -1
    printf "%.3f\n", v }'
}
# one side's run (a refused request stops it in bench_wrk): sets RATE[side], P99[side]
declare -A RATE P99
side_run() {
  local port
  port="$([ "$1" = core ] && echo "$CORE_PORT" || echo "$NGINX_PORT")"
  echo "== round $round: $1 GET /core/time (port $port), $CONNS connections, $THREADS threads, $DURATION" >&2
  bench_wrk "http://127.0.0.1:$port/core/time"
  RATE[$1]="$CORE_RATE"
  P99[$1]="$(p99_ms)"
}
# both sides answer the same body: the clock's milliseconds, as many bytes
same_body() {
  local core_body nginx_body
  core_body="$(curl -sf "http://127.0.0.1:$CORE_PORT/core/time")"
  nginx_body="$(curl -sf "http://127.0.0.1:$NGINX_PORT/core/time")"
  if [ -z "$core_body" ] || [ "${#core_body}" != "${#nginx_body}" ]; then
    echo "different work (body bytes): core '$core_body', nginx '$nginx_body'; no ratio" >&2
    exit 1
  fi
  echo "same work (body bytes): ${#core_body}" >&2
}

bench_rounds
core_rates=() core_p99s=() nginx_rates=() nginx_p99s=() ratios=() p99_ratios=()
for round in $(seq "$ROUNDS"); do
  mapfile -t order < <(bench_order "$round" core nginx)
  for side in "${order[@]}"; do side_run "$side"; done
  same_body
  for v in "${RATE[core]}" "${RATE[nginx]}" "${P99[core]}" "${P99[nginx]}"; do
    python3 -c "import sys; sys.exit(not float(sys.argv[1]) > 0)" "$v" 2>/dev/null ||
      { echo "round $round: a side gave no rate or p99 ('$v'); no ratio" >&2; exit 1; }
  done
  ratio="$(bench_ratio "${RATE[core]}" "${RATE[nginx]}")"
  p99_ratio="$(bench_ratio "${P99[core]}" "${P99[nginx]}")"
  echo "round $round (${order[0]} first): core ${RATE[core]} req/s, p99 ${P99[core]}ms;" \
    "nginx ${RATE[nginx]} req/s, p99 ${P99[nginx]}ms; ratio $ratio, p99 core/nginx $p99_ratio"
  core_rates+=("${RATE[core]}") core_p99s+=("${P99[core]}") nginx_rates+=("${RATE[nginx]}") nginx_p99s+=("${P99[nginx]}")
  ratios+=("$ratio") p99_ratios+=("$p99_ratio")
done

echo "split: core and nginx on CPUs ${CORE_CPUS:-any}; wrk on CPUs ${WRK_CPUS:-any}, $THREADS threads"
echo "core:  $(bench_median "${core_rates[@]}") req/s, p99 $(bench_median "${core_p99s[@]}")ms (medians of $ROUNDS rounds)"
echo "nginx: $(bench_median "${nginx_rates[@]}") req/s, p99 $(bench_median "${nginx_p99s[@]}")ms (medians of $ROUNDS rounds)"
echo "ratio core/nginx: $(bench_median "${ratios[@]}") (median of the rounds' ratios; goal: at least 0.80)"
echo "p99 core/nginx: $(bench_median "${p99_ratios[@]}") (median of the rounds' ratios; goal: at most 1.30)"
