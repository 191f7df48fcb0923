#!/usr/bin/env bash
# A burst of wrong-password logins against the real `core` (SQLite): COUNT
# parallel POST /core/auth/login, each from a browser of its own so that
# every one reaches the password verify, while GET /core/time is asked
# every 20 ms. Prints how the logins were answered, the slowest
# /core/time (goal: under 100 ms) and the server's peak resident memory
# against its bound (Passwords.Concurrent verifies of 64 MiB each).
# Usage: bench/login_burst.sh [count, default 400]
# With the test servers' addresses already in the environment (their env
# file sourced), those servers are used as they are.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
COUNT="${1:-400}"

. "$ROOT/bench/core_server.sh"
bench_build core
if [ -z "${NB_REDIS_ADDR:-}" ]; then
  BENCH_SERVERS="redis etcd mosquitto influxdb"
  bench_start_servers
fi
bench_db sqlite ""
bench_start_core "DefaultAppKey=bench-app-$$" "DefaultAppSecret=$(head -c 24 /dev/urandom | base64 -w0)"
curl -sf -X POST "http://127.0.0.1:$CORE_PORT/core/register/admin" -d '{"password":"Bench-login-1"}' >/dev/null ||
  { echo "no first administrator" >&2; cat "$TMP/server.log" >&2; exit 1; }
echo 5 >"/proc/$SERVER_PID/clear_refs" 2>/dev/null || true
before="$(awk '$1 == "VmRSS:" {print $2}' "/proc/$SERVER_PID/status")"

python3 - "$CORE_PORT" "$COUNT" <<'PY'
import collections, json, os, sys, threading, time, urllib.error, urllib.request
port, count = int(sys.argv[1]), int(sys.argv[2])
run = os.urandom(4).hex()
answers, lock = collections.Counter(), threading.Lock()
def login(i):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/core/auth/login",
        data=json.dumps({"username": "benchroot", "password": f"wrong-{i}"}).encode(),
        headers={"User-Agent": f"burst-{run}-{i}", "Content-Type": "application/json"})
    try:
        body = urllib.request.urlopen(req, timeout=120).read()
    except urllib.error.HTTPError as e:
        body = e.read()
    except Exception as e:
        body = json.dumps({"code": type(e).__name__}).encode()
    try: code = json.loads(body).get("code")
    except ValueError: code = "unreadable"
    with lock: answers[code] += 1
threads = [threading.Thread(target=login, args=(i,)) for i in range(count)]
start = time.time()
for t in threads: t.start()
worst, asked, failed = 0.0, 0, 0
while any(t.is_alive() for t in threads):
    s = time.time()
    try: urllib.request.urlopen(f"http://127.0.0.1:{port}/core/time", timeout=60).read()
    except Exception: failed += 1
    worst, asked = max(worst, time.time() - s), asked + 1
    time.sleep(0.02)
print(f"logins: {count} in {time.time() - start:.1f} s, answers by code: {dict(answers)}")
print(f"/core/time meanwhile: {asked} asked, {failed} failed, slowest {worst * 1000:.1f} ms (goal: under 100 ms)")
if sum(answers.values()) != count or failed: sys.exit(1)
PY
peak="$(awk '$1 == "VmHWM:" {print $2}' "/proc/$SERVER_PID/status")"
cpus="$(taskset -c -p "$SERVER_PID" | sed 's/.*: //')"
echo "memory: resident $((before / 1024)) MiB before, peak $((peak / 1024)) MiB; bound of the verifies $(( $(taskset -c "$cpus" nproc) * 64 )) MiB (one per CPU of the core)"
