# Sourced by the load scripts: builds the benchmark tree, starts the servers
# the core needs and one `core` on a free port, and stops it on exit.
#
#   bench_build TARGET...            configure (unless NB_BENCH_BUILD is set) and build
#   bench_split                      one CPU budget for both sides: sets CORE_CPUS, WRK_CPUS,
#                                    WORKERS and CORE_PIN (taskset prefix of the core's set)
#   bench_db DIALECT PG_PROJECT      set DB_ENV and WHERE (and PROJECT on PostgreSQL)
#   bench_pin_store                  the PostgreSQL server on the core's CPUs for the run
#   bench_start_core [SETTING=V...]  start `core` with DB_ENV and the settings; sets
#                                    KEY, CORE_PORT, GRPC_PORT, SERVER_PID; waits until it answers
#   bench_auth HELPER                a root token through HELPER; sets TOKEN and the headers H
#   bench_define JSON                create a work-table definition (or show the log and stop)
#   bench_quote JSON                 the text URL-encoded, for a query parameter
#   bench_wrk URL [WRK ARGS...]      wrk on URL with H (on NB_BENCH_WRK_CPUS when set); sets
#                                    WRK_OUT, CORE_RATE (req/s), WRK_REQUESTS (answered), SECONDS_RUN;
#                                    stops the run when a request was refused
#   bench_same WHAT CORE REFERENCE   stops the run unless both sides did the same work
#   bench_page URL                   "<rows of the page> <its count header>" of one list read with H
#   bench_ratio CORE DIRECT          the ratio core/direct with two decimals
#   bench_warm URL [WRK ARGS...]     an untimed wrk pass before the rounds (NB_BENCH_WARM, default 2s)
#   bench_rounds                     ROUNDS, the rounds of a comparison (NB_BENCH_ROUNDS, default 3)
#   bench_order ROUND SIDE...        the sides in the order they run in that round (each goes first in turn)
#   bench_median VALUE...            the median of the values
#   bench_core_direct URL CHECK      the rounds of core_side against direct_side (the caller's
#                                    functions, setting CORE_RATE and DIRECT_RATE), CHECK after
#                                    each; prints each round, then sets CORE_MEDIAN, DIRECT_MEDIAN, RATIO
# The caller sets ROOT and BUILD first and names its servers in BENCH_SERVERS.

command -v wrk >/dev/null || { echo "missing wrk (scripts/install-deps.sh installs it)" >&2; exit 1; }

TMP="$(mktemp -d)"
SERVER_PID=""
STORE_PIDS=()
STORE_CPUS=""
bench_cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  local p
  for p in "${STORE_PIDS[@]}"; do taskset -a -c -p "$STORE_CPUS" "$p" >/dev/null 2>&1 || true; done
  rm -rf "$TMP"
}
trap bench_cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

bench_build() {
  if [ -z "${NB_BENCH_BUILD:-}" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_SANITIZE=OFF \
      -DNB_BUILD_TESTS=OFF -DNB_BUILD_BENCH=ON >/dev/null
  fi
  # the machine is shared: at most NB_BENCH_JOBS (3) compiles at once
  ninja -C "$BUILD" -j "${NB_BENCH_JOBS:-3}" "$@" >/dev/null
}

# The core and the direct loop it is compared with get the same CPUs and the
# same number of threads, and wrk runs on CPUs of its own, so that neither
# side borrows the other's. NB_BENCH_CORE_CPUS and NB_BENCH_WRK_CPUS (taskset
# lists) choose the sets; unset, a machine with 6 CPUs or more gives the core
# its last 4 and wrk the 2 before them, a smaller one pins nothing.
# NB_BENCH_WORKERS is the core's request workers (App.Server.HTTP.Workers,
# also its store connections) and the direct threads; unset, four per CPU of
# the core's set, the core's own rule.
bench_split() {
  local cpus
  read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  local n=${#cpus[@]}
  CORE_CPUS="${NB_BENCH_CORE_CPUS:-}"
  WRK_CPUS="${NB_BENCH_WRK_CPUS:-}"
  if [ -z "$CORE_CPUS" ] && [ -z "$WRK_CPUS" ] && [ "$n" -ge 6 ]; then
    CORE_CPUS="${cpus[n-4]},${cpus[n-3]},${cpus[n-2]},${cpus[n-1]}"
    WRK_CPUS="${cpus[n-6]},${cpus[n-5]}"
  fi
  export NB_BENCH_CORE_CPUS="$CORE_CPUS" NB_BENCH_WRK_CPUS="$WRK_CPUS"
  CORE_PIN=()
  [ -n "$CORE_CPUS" ] && CORE_PIN=(taskset -c "$CORE_CPUS")
  local core_n="$n"
  [ -n "$CORE_CPUS" ] && core_n="$(taskset -c "$CORE_CPUS" nproc)"
  WORKERS="${NB_BENCH_WORKERS:-$((4 * core_n))}"
  echo "CPU split: core and direct on ${CORE_CPUS:-any of $n} ($core_n CPUs, $WORKERS request workers / direct threads), wrk on ${WRK_CPUS:-any}" >&2
}

# wrk's threads: NB_BENCH_THREADS, or one per CPU of wrk's own, or $1
# without a split. More threads than its CPUs queue wrk's own requests, and
# that queueing lands in the latencies it measures, the more the higher the
# rate it drives.
bench_wrk_threads() {
  echo "${NB_BENCH_THREADS:-$([ -n "$WRK_CPUS" ] && taskset -c "$WRK_CPUS" nproc || echo "$1")}"
}

bench_db() {
  DB_ENV=("App.RelDB.DBType=sqlite3" "App.RelDB.Sqlite3.Path=$TMP/core.db")
  WHERE="$TMP/core.db"
  if [ "$1" = postgres ]; then
    PROJECT="$2"
    DB_ENV=("App.RelDB.DBType=postgres" "App.RelDB.Postgres.Host=$NB_PG_HOST" "App.RelDB.Postgres.Port=$NB_PG_PORT"
            "App.RelDB.Postgres.User=${NB_PG_USER:-postgres}" "App.RelDB.Postgres.DBName=postgres"
            "App.RelDB.Postgres.SSLMode=disable")
    WHERE="$NB_PG_HOST $NB_PG_PORT ${NB_PG_USER:-postgres}"
  fi
}

# A statement's cost is mostly the store server's: left on any CPU, the
# server's processes of the direct loop spread over the whole machine while
# those of the core crowd the core's CPUs, and the two rates compare
# different budgets. With CORE_CPUS set, the PostgreSQL server (its processes
# now and the sessions it starts later) runs on the core's CPUs for both
# sides; its CPUs are given back on exit.
bench_pin_store() {
  [ -n "${CORE_CPUS:-}" ] || return 0
  local pidfile="$NB_SERVERS_DIR/postgres/data/postmaster.pid" main p
  [ -r "$pidfile" ] || { echo "no PostgreSQL server to pin ($pidfile)" >&2; return 1; }
  main="$(head -n1 "$pidfile")"
  STORE_CPUS="$(taskset -c -p "$main" | sed 's/.*: //')"
  STORE_PIDS=("$main" $(pgrep -P "$main"))
  for p in "${STORE_PIDS[@]}"; do taskset -a -c -p "$CORE_CPUS" "$p" >/dev/null; done
  echo "PostgreSQL server on CPUs $CORE_CPUS for the run (was $STORE_CPUS)" >&2
}

bench_start_servers() {
  export NB_SERVERS_DIR="${NB_SERVERS_DIR:-$BUILD/servers}"
  bash "$ROOT/scripts/servers.sh" start ${BENCH_SERVERS:-redis etcd mosquitto influxdb} >/dev/null
  eval "$(bash "$ROOT/scripts/servers.sh" env)"
}

bench_start_core() {
  KEY="$(head -c 48 /dev/urandom | base64 -w0)"
  CORE_PORT="$(free_port)"
  GRPC_PORT="$(free_port)"
  mkdir -p "$TMP/files"
  # NB_BENCH_CORE_CPUS pins the core (taskset list), so that a load
  # generator on other cores does not take its CPU.
  local pin=()
  [ -n "${NB_BENCH_CORE_CPUS:-}" ] && pin=(taskset -c "$NB_BENCH_CORE_CPUS")
  (cd "$ROOT" && exec "${pin[@]}" env "App.RunMode=release" "App.Log.Level=2" "App.JWTAuth.SigningKey=$KEY" \
    "App.Root.UserName=benchroot" "App.Redis.Addrs=$NB_REDIS_ADDR" "App.Etcd.Endpoints=$NB_ETCD_ENDPOINT" \
    "App.EtcdConfig=/nimbrel/bench/$$/" "App.MQ.MQTT.Port=${NB_MQTT_ADDR##*:}" \
    "App.TSDB.Influx.Addr=$NB_INFLUX_URL" "App.Server.HTTP.Port=$CORE_PORT" \
    "App.Server.GRPC.Port=$GRPC_PORT" "App.FileServer.FileServer=$TMP/files" "${DB_ENV[@]}" "$@" \
    "$BUILD/cmd/core/core" -c configs/config.yaml >"$TMP/server.log" 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null && break; sleep 0.1; done
  curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null || { echo "core does not answer" >&2; cat "$TMP/server.log" >&2; exit 1; }
}

bench_auth() {
  TOKEN="$("$1" token "$NB_REDIS_ADDR" "$KEY" "$PROJECT" benchroot)"
  H=(-H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" -H "Content-Type: application/json")
}

bench_define() {
  curl -sf "${H[@]}" -X POST "http://127.0.0.1:$CORE_PORT/core/t/schema" -d "$1" >/dev/null ||
    { echo "definition refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
}

bench_quote() { python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }

bench_wrk() {
  local url="$1"
  shift
  local pin=()
  [ -n "${NB_BENCH_WRK_CPUS:-}" ] && pin=(taskset -c "$NB_BENCH_WRK_CPUS")
  WRK_OUT="$("${pin[@]}" wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" "${H[@]}" "$url")"
  echo "$WRK_OUT" >&2
  CORE_RATE="$(echo "$WRK_OUT" | awk '/Requests\/sec/ {print $2}')"
  WRK_REQUESTS="$(echo "$WRK_OUT" | awk '/ requests in / {print $1}')"
  # a refused request did not do the work the reference does
  if grep -q "Non-2xx" <<<"$WRK_OUT"; then
    echo "some requests were refused; no ratio" >&2
    tail -20 "$TMP/server.log" >&2
    exit 1
  fi
  bench_seconds
}
# SECONDS_RUN: DURATION in seconds, for the references that run as long
bench_seconds() {
  SECONDS_RUN="$(python3 -c "import sys; s=sys.argv[1]; print(float(s[:-1]) * (60 if s.endswith('m') else 1))" "$DURATION")"
}

# An untimed pass of wrk on URL before the rounds (NB_BENCH_WARM, default
# 2s): the core's first requests fill its caches and its store connections'
# pages, which a server in use has long done, and would weigh on round 1 only.
bench_warm() {
  local timed="$DURATION" rate="${CORE_RATE:-}" answered="${WRK_REQUESTS:-}"
  DURATION="${NB_BENCH_WARM:-2s}"
  echo "== warm-up, $DURATION" >&2
  bench_wrk "$@"
  DURATION="$timed" CORE_RATE="$rate" WRK_REQUESTS="$answered"
  bench_seconds
}

# Rates compare only when both sides did the same work (rows read, rows
# stored, rules fetched, bytes): a side that did less measured something else.
bench_same() {
  [ -n "$2" ] && [ "$2" = "$3" ] && { echo "same work ($1): $2" >&2; return 0; }
  echo "different work ($1): core '$2', reference '$3'; no ratio" >&2
  exit 1
}

bench_page() {
  curl -sf -D "$TMP/page.head" -o "$TMP/page.body" "${H[@]}" "$1" ||
    { echo "the list was refused" >&2; cat "$TMP/page.body" >&2; exit 1; }
  python3 - "$TMP/page.body" "$TMP/page.head" <<'EOF'
import json, sys
body = json.load(open(sys.argv[1]))
page = body if isinstance(body, list) else body.get("data", body)
count = [l.split(":", 1)[1].strip() for l in open(sys.argv[2]) if l.lower().startswith("count:")]
print(len(page) if isinstance(page, list) else "?", count[0] if count else "?")
EOF
}

bench_ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }

# The machine's speed drifts by a fifth within minutes: a ratio compares
# runs next to each other. A comparison runs ROUNDS rounds, each running
# every side once on the same CPUs, and takes the median of the rounds'
# ratios.
bench_rounds() {
  ROUNDS="${NB_BENCH_ROUNDS:-3}"
  [[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || { echo "NB_BENCH_ROUNDS must be a positive count, not '$ROUNDS'" >&2; exit 1; }
}

# The sides take turns at going first, so that a drift weighs on each alike:
# round 1 runs them as given, round 2 from the second on, and so on.
bench_order() {
  local round="$1"
  shift
  local sides=("$@") n=$# i
  for ((i = 0; i < n; i++)); do printf '%s\n' "${sides[(round - 1 + i) % n]}"; done
}

# The middle value (of an even count, the mean of the two middle ones, with
# as many decimals as they have).
bench_median() {
  [ $# -gt 0 ] || { echo "bench_median: no values" >&2; exit 1; }
  python3 - "$@" <<'EOF'
import sys
v = sorted(sys.argv[1:], key=float)
n = len(v)
if n % 2:
    print(v[n // 2])
else:
    a, b = v[n // 2 - 1], v[n // 2]
    d = max(len(x.partition(".")[2]) for x in (a, b))
    print(f"{(float(a) + float(b)) / 2:.{d}f}")
EOF
}

# A load of the core against a direct loop: a warm-up on URL, then the
# rounds, each running the caller's core_side and direct_side in turn and
# then CHECK (a command that stops the run when the two did different work).
bench_core_direct() {
  local url="$1" check="$2" ratio side
  local core_rates=() direct_rates=() ratios=() order=()
  bench_warm "$url"
  bench_rounds
  for round in $(seq "$ROUNDS"); do
    mapfile -t order < <(bench_order "$round" core direct)
    for side in "${order[@]}"; do "${side}_side"; done
    "$check"
    ratio="$(bench_ratio "$CORE_RATE" "$DIRECT_RATE")"
    echo "round $round (${order[0]} first): core $CORE_RATE req/s, direct $DIRECT_RATE rounds/s, ratio $ratio"
    core_rates+=("$CORE_RATE") direct_rates+=("$DIRECT_RATE") ratios+=("$ratio")
  done
  CORE_MEDIAN="$(bench_median "${core_rates[@]}")"
  DIRECT_MEDIAN="$(bench_median "${direct_rates[@]}")"
  RATIO="$(bench_median "${ratios[@]}")"
}
