#!/usr/bin/env bash
# Load test of the row query over gRPC against HTTP: 10,000 rows of 20
# columns in a work table on SQLite; 32 callers on one channel call
# TableDataService.Query {"limit":50,"sort":{"flow":-1}}, then, in the same
# run, 32 kept-alive HTTP connections send that query to GET /core/t/<table>/d.
# Prints the rates and ratios (target: gRPC at least 0.9 of HTTP). One
# channel is one HTTP/2 connection: the client's flow-control window bounds
# it, so the gRPC load runs twice, with the channel's default window and
# with a 4 MiB stream window. NB_GRPC_CHANNELS spreads the callers over more
# channels.
# Usage: bench/grpc_rows.sh [seconds, default 10] [callers, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
SECS="${1:-10}"
CALLERS="${2:-32}"
ROWS=10000
TABLE=pumps
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_build core grpc_rows_bench
HELPER="$BUILD/bench/grpc_rows_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
GRPC_PORT="$(free_port)"
bench_start_core "App.Server.GRPC.Port=$GRPC_PORT"
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$GRPC_PORT") 2>/dev/null && break; sleep 0.1; done

bench_auth "$HELPER"
PROPS='"flow":{"type":"number"}'
for c in $(seq 1 18); do PROPS="$PROPS,\"c$c\":{\"type\":\"string\"}"; done
bench_define '{"id":"'$TABLE'","title":"bench","schema":{"properties":{'"$PROPS"'}}}'
"$HELPER" seed "$WHERE" "$PROJECT" "$TABLE" "$ROWS"

QUERY='{"limit":50,"sort":{"flow":-1}}'
echo "== gRPC TableDataService.Query, $CALLERS callers on one channel, ${SECS}s" >&2
GRPC_RATE="$("$HELPER" grpc "$GRPC_PORT" "$TOKEN" "$PROJECT" "$TABLE" "$QUERY" "$CALLERS" "$SECS")"
echo "== the same with a 4 MiB stream window on the channel" >&2
WINDOW_RATE="$(NB_GRPC_WINDOW=4194304 "$HELPER" grpc "$GRPC_PORT" "$TOKEN" "$PROJECT" "$TABLE" "$QUERY" "$CALLERS" "$SECS")"
echo "== HTTP GET rows list, $CALLERS kept-alive connections, ${SECS}s" >&2
HTTP_RATE="$("$HELPER" http "$CORE_PORT" "$TOKEN" "$PROJECT" "$TABLE" "$QUERY" "$CALLERS" "$SECS")"

echo "grpc: $GRPC_RATE calls/s (the channel's default window), $WINDOW_RATE calls/s (4 MiB stream window)"
echo "http: $HTTP_RATE req/s"
echo "ratio grpc/http: $(bench_ratio "$GRPC_RATE" "$HTTP_RATE"), with the larger window $(bench_ratio "$WINDOW_RATE" "$HTTP_RATE") (target >= 0.9)"
