#!/usr/bin/env bash
# Logins against the bare password verify: wrk sends POST /core/auth/login
# with the right password to the real `core` (SQLite) for DURATION, then
# bench/password_verify_rate verifies the same kind of hash on as many
# threads as the core has CPUs, on the same CPUs, for as long;
# NB_BENCH_ROUNDS rounds (default 3), the side that goes first taking turns,
# each round's ratio of its two runs, and the median of those. Every login
# must be answered 200 (the first with a token) and every verify must
# succeed before a ratio is printed (goal: 0.95).
# Usage: bench/login_rate.sh [duration, default 8s] [connections, default 2 per core CPU]
# With the test servers' addresses already in the environment (their env
# file sourced), those servers are used as they are.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-8s}"
THREADS="${NB_BENCH_THREADS:-2}"

. "$ROOT/bench/core_server.sh"
bench_build core password_verify_rate
bench_split
CORE_N="$(taskset -c "${CORE_CPUS:-0-$(($(nproc) - 1))}" nproc)"
CONNS="${2:-$((2 * CORE_N))}"

if [ -z "${NB_REDIS_ADDR:-}" ]; then
  BENCH_SERVERS="redis etcd mosquitto influxdb"
  bench_start_servers
fi
bench_db sqlite ""
# registration makes the default application of the project too
bench_start_core "App.Server.HTTP.Workers=$WORKERS" "DefaultAppKey=bench-app-$$" "DefaultAppSecret=$(head -c 24 /dev/urandom | base64 -w0)"
URL="http://127.0.0.1:$CORE_PORT/core/auth/login"
PASSWORD="Bench-login-1"
curl -sf -X POST "http://127.0.0.1:$CORE_PORT/core/register/admin" -d "{\"password\":\"$PASSWORD\"}" >/dev/null ||
  { echo "no first administrator" >&2; cat "$TMP/server.log" >&2; exit 1; }

# a refused login is answered 400: any answer but 200 stops the run
cat >"$TMP/login.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"username":"benchroot","password":"$PASSWORD"}'
wrk.headers["Content-Type"] = "application/json"
LUA
curl -sf -X POST "$URL" -H "Content-Type: application/json" -d "{\"username\":\"benchroot\",\"password\":\"$PASSWORD\"}" |
  grep -q '"accessToken":"' || { echo "a login gives no token" >&2; cat "$TMP/server.log" >&2; exit 1; }
SECONDS_RUN="$(python3 -c "import sys; s=sys.argv[1]; print(float(s[:-1]) * (60 if s.endswith('m') else 1))" "$DURATION")"

core_rates=() direct_rates=() ratios=()
# one side's run: sets rate (logins) or drate (verifies)
logins() {
  local out pin=()
  [ -n "${WRK_CPUS:-}" ] && pin=(taskset -c "$WRK_CPUS")
  out="$("${pin[@]}" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" -s "$TMP/login.lua" "$URL")"
  rate="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  if echo "$out" | grep -q "Non-2xx\|Socket errors"; then
    echo "$out" >&2
    echo "round $round: some logins were not answered with a token; no ratio" >&2
    exit 1
  fi
}
verifies() {
  direct="$("${CORE_PIN[@]}" "$BUILD/bench/password_verify_rate" "$CORE_N" "$SECONDS_RUN")" ||
    { echo "round $round: a bare verify failed: $direct" >&2; exit 1; }
  drate="$(echo "$direct" | awk '{print $8}')"
}
bench_rounds
for round in $(seq "$ROUNDS"); do
  # each round's ratio compares runs next to each other (bench_order)
  for side in $(bench_order "$round" logins verifies); do "$side"; done
  ratio="$(bench_ratio "$rate" "$drate")"
  echo "round $round: logins $rate/s, bare verifies $drate/s, ratio $ratio ($direct)"
  core_rates+=("$rate")
  direct_rates+=("$drate")
  ratios+=("$ratio")
done
C="$(bench_median "${core_rates[@]}")"
D="$(bench_median "${direct_rates[@]}")"
echo "login rate (medians of $ROUNDS): core $C/s, bare Argon2id verify $D/s on $CORE_N CPUs; ratio of the rounds' median $(bench_median "${ratios[@]}") (goal 0.95)"
