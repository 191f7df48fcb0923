#!/usr/bin/env bash
# Rates of the row list over gRPC and over HTTP: the real `core` on SQLite,
# a work table of 10,000 rows with 20 columns; callers on one gRPC channel
# call TableDataService.Query {"limit":50,"sort":{"flow":-1}}, then as many
# Beast clients on keep-alive connections send that query to
# GET /core/t/<table>/d. Target: gRPC at least 0.9 of HTTP.
# Usage: bench/grpc_rows.sh [seconds, default 10] [callers, default 32] [gRPC channels, default 1]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
SECONDS_RUN="${1:-10}"
CALLERS="${2:-32}"
CHANNELS="${3:-1}"
TABLE=T
PROJECT=default

. "$ROOT/bench/core_server.sh"
# the package benchmark's helper makes the token
bench_build core grpc_rows package_export_bench
BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core
bench_auth "$BUILD/bench/package_export_bench"

PROPS='"flow":{"type":"number"}'
for c in $(seq 1 19); do PROPS="$PROPS,\"c$c\":{\"type\":\"number\"}"; done
bench_define '{"id":"'$TABLE'","title":"bench","schema":{"properties":{'"$PROPS"'}}}'
"$BUILD/bench/grpc_rows" seed "$GRPC_PORT" "$PROJECT" "$TOKEN" "$TABLE" 10000 20 ||
  { cat "$TMP/server.log" >&2; exit 1; }
echo "== $CALLERS callers (gRPC on $CHANNELS channel(s)) for ${SECONDS_RUN}s each way" >&2
# NB_BENCH_CLIENT_CPUS pins the callers, away from the core's NB_BENCH_CORE_CPUS:
# the gRPC client costs more CPU per call than the Beast one, and on shared
# cores that cost would count against the core's gRPC road.
client_pin=()
[ -n "${NB_BENCH_CLIENT_CPUS:-}" ] && client_pin=(taskset -c "$NB_BENCH_CLIENT_CPUS")
"${client_pin[@]}" "$BUILD/bench/grpc_rows" run "$CORE_PORT" "$GRPC_PORT" "$PROJECT" "$TOKEN" "$TABLE" "$SECONDS_RUN" "$CALLERS" "$CHANNELS"
