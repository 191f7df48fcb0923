#!/usr/bin/env bash
# One large text through the whole row write road of the real `core`: a row
# of work table T is created, then its text member is rewritten ROUNDS times
# with PATCH /core/t/T/d/r1, each time a fresh text of SIZE MiB (checks,
# value rules, the row write, its log and publications, flows). Prints each
# write's time, the median, the median per MiB, and the server's resident
# memory after the writes (goal: a write's cost grows with its size alone,
# a 10 MiB text answered within 1 s).
# With PARALLEL above 1, each round sends that many writes at once (rows r1 ..
# rN) while GET /core/time is asked every 50 ms; it prints the slowest of those
# answers (goal: 40 parallel 5 MiB writes leave it under 200 ms) and the
# resident memory after the rounds.
# Usage: bench/rows_large_write.sh [sqlite|postgres] [SIZE MiB, default 10] [ROUNDS, default 5] [PARALLEL, default 1]
# With the test servers' addresses already in the environment (their env
# file sourced), those servers are used as they are.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DIALECT="${1:-sqlite}"
SIZE="${2:-10}"
ROUNDS="${3:-5}"
PARALLEL="${4:-1}"
TABLE=pumps
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_build core rows_query_bench
TOKENS="$BUILD/bench/rows_query_bench"

if [ -z "${NB_REDIS_ADDR:-}" ]; then
  BENCH_SERVERS="redis etcd mosquitto influxdb"
  [ "$DIALECT" = postgres ] && BENCH_SERVERS="$BENCH_SERVERS postgres"
  bench_start_servers
fi
bench_db "$DIALECT" "rowslarge$$"
bench_start_core

bench_auth "$TOKENS"
BASE="http://127.0.0.1:$CORE_PORT/core"
bench_define '{"id":"'$TABLE'","title":"bench","schema":{"properties":{"name":{"type":"string"},"note":{"type":"string"}}}}'
curl -sf "${H[@]}" -X POST "$BASE/t/$TABLE/d" -d '{"id":"r1","name":"pump","note":"small"}' >/dev/null \
  || { echo "create refused" >&2; cat "$TMP/server.log" >&2; exit 1; }

if [ "$PARALLEL" -gt 1 ]; then
  for i in $(seq 2 "$PARALLEL"); do
    curl -sf "${H[@]}" -X POST "$BASE/t/$TABLE/d" -d '{"id":"r'$i'","name":"pump","note":"small"}' >/dev/null
  done
  SLOWEST=0
  for round in $(seq "$ROUNDS"); do
    python3 -c "import sys; n=int(sys.argv[1])<<20; c='abcdefghij'[int(sys.argv[2])%10]; \
sys.stdout.write('{\"note\":\"' + c*n + '\"}')" "$SIZE" "$round" >"$TMP/body.json"
    PIDS=()
    for i in $(seq "$PARALLEL"); do
      curl -s -o /dev/null -w '%{http_code}\n' "${H[@]}" -X PATCH "$BASE/t/$TABLE/d/r$i" \
        --data-binary @"$TMP/body.json" >"$TMP/code.$i" &
      PIDS+=($!)
    done
    # the clock route while the writes run
    running() { for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
    while running; do
      T="$(curl -s -o /dev/null -w '%{time_total}' "$BASE/time")"
      SLOWEST="$(python3 -c "print(max(float('$SLOWEST'), float('$T')))")"
      sleep 0.05
    done
    wait "${PIDS[@]}"
    for i in $(seq "$PARALLEL"); do
      [ "$(cat "$TMP/code.$i")" = 200 ] || { echo "write r$i of round $round answered $(cat "$TMP/code.$i")" >&2; exit 1; }
    done
    echo "round $round: slowest GET /core/time so far ${SLOWEST}s" >&2
  done
  RSS_KB="$(awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status")"
  echo "dialect: $DIALECT, text: $SIZE MiB, $PARALLEL parallel writes, rounds: $ROUNDS"
  echo "slowest GET /core/time meanwhile: ${SLOWEST}s"
  echo "server resident after the writes: $((RSS_KB / 1024)) MiB"
  exit 0
fi

TIMES=()
for round in $(seq "$ROUNDS"); do
  # a different text each round, so every write changes the row
  python3 -c "import sys; n=int(sys.argv[1])<<20; c='abcdefghij'[int(sys.argv[2])%10]; \
sys.stdout.write('{\"note\":\"' + c*n + '\"}')" "$SIZE" "$round" >"$TMP/body.json"
  OUT="$(curl -s -o "$TMP/reply" -w '%{http_code} %{time_total}' "${H[@]}" -X PATCH "$BASE/t/$TABLE/d/r1" \
    --data-binary @"$TMP/body.json")"
  read -r CODE TOOK <<<"$OUT"
  [ "$CODE" = 200 ] || { echo "write $round answered $CODE: $(head -c 300 "$TMP/reply")" >&2; exit 1; }
  echo "write $round: ${TOOK}s" >&2
  TIMES+=("$TOOK")
done
STORED="$(curl -sf "${H[@]}" "$BASE/t/$TABLE/d/r1" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["note"]))')"
[ "$STORED" = "$((SIZE << 20))" ] || { echo "stored text of $STORED characters" >&2; exit 1; }
RSS_KB="$(awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status")"

MEDIAN="$(printf '%s\n' "${TIMES[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')"
echo "dialect: $DIALECT, text: $SIZE MiB, writes: $ROUNDS"
echo "median write: ${MEDIAN}s ($(python3 -c "print(f'{$MEDIAN/$SIZE*1000:.1f}')") ms per MiB)"
echo "server resident after the writes: $((RSS_KB / 1024)) MiB"
