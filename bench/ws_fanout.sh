#!/usr/bin/env bash
# Load test of the realtime push: 1,000 administrator "data" subscriptions of
# one row on the running core (SQLite), then 5,000 MQTT value messages of
# that row at full rate; frames per second over all clients. Same run, the
# bare Beast server (bench/ws_fanout_server.cpp) taking the same messages
# from MQTT and sending the same frames to 1,000 clients. Prints both rates
# and their ratio (target >= 0.3).
# Usage: bench/ws_fanout.sh [clients, default 1000] [messages, default 5000]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
CLIENTS="${1:-1000}"
MESSAGES="${2:-5000}"
PROJECT=default
# wrk is not used here, but the shared part checks for it
. "$ROOT/bench/core_server.sh"
bench_build core ws_fanout_bench ws_fanout_server
HELPER="$BUILD/bench/ws_fanout_bench"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
# every client connects from 127.0.0.1: the bound of sessions per address
# (64 by default) would refuse all but the first ones
bench_start_core "App.Server.HTTP.WebSocketPerAddress=$((CLIENTS + 16))" \
  "App.Server.HTTP.WebSocketLimit=$((CLIENTS > 4000 ? CLIENTS + 96 : 4096))"
bench_auth "$HELPER"
MQTT_PORT="${NB_MQTT_ADDR##*:}"
FILTER='[{"tableId":"T","id":"R1","allTag":true}]'
WS_PATH="/core/ws/data?x-request-project=$PROJECT&token=$(bench_quote "$TOKEN")&query=$(bench_quote "$FILTER")"

echo "== core: $CLIENTS subscriptions, $MESSAGES messages" >&2
read -r CORE_RATE CORE_FRAMES < <("$HELPER" run "$CORE_PORT" "$WS_PATH" "$CLIENTS" "$MESSAGES" "$MQTT_PORT" "$PROJECT")

BARE_LOG="$TMP/bare.out"
"$BUILD/bench/ws_fanout_server" 0 "$MQTT_PORT" "$PROJECT" >"$BARE_LOG" 2>"$TMP/bare.err" &
BARE_PID=$!
trap 'kill $BARE_PID 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 100); do [ -s "$BARE_LOG" ] && break; sleep 0.1; done
BARE_PORT="$(head -1 "$BARE_LOG")"
echo "== bare server: $CLIENTS clients, $MESSAGES messages" >&2
read -r BARE_RATE BARE_FRAMES < <("$HELPER" run "$BARE_PORT" "/" "$CLIENTS" "$MESSAGES" "$MQTT_PORT" "$PROJECT")
bench_same "frames received by the core's clients / sent" "$CORE_FRAMES" "$((CLIENTS * MESSAGES))"
bench_same "frames received by the bare server's clients / sent" "$BARE_FRAMES" "$((CLIENTS * MESSAGES))"

echo "core: $CORE_RATE frames/s"
echo "bare: $BARE_RATE frames/s"
echo "ratio core/bare: $(bench_ratio "$CORE_RATE" "$BARE_RATE")"
