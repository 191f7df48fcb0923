# Sourced by the load scripts: builds the benchmark tree, starts the servers
# the core needs and one `core` on a free port, and stops it on exit.
#
#   bench_build TARGET...            configure (unless NB_BENCH_BUILD is set) and build
#   bench_db DIALECT PG_PROJECT      set DB_ENV and WHERE (and PROJECT on PostgreSQL)
#   bench_start_core [SETTING=V...]  start `core` with DB_ENV and the settings; sets
#                                    KEY, CORE_PORT, SERVER_PID; waits until it answers
# The caller sets ROOT and BUILD first and names its servers in BENCH_SERVERS.

command -v wrk >/dev/null || { echo "missing wrk (scripts/install-deps.sh installs it)" >&2; exit 1; }

TMP="$(mktemp -d)"
SERVER_PID=""
bench_cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap bench_cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

bench_build() {
  if [ -z "${NB_BENCH_BUILD:-}" ]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_SANITIZE=OFF \
      -DNB_BUILD_TESTS=OFF -DNB_BUILD_BENCH=ON >/dev/null
  fi
  ninja -C "$BUILD" "$@" >/dev/null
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

bench_start_servers() {
  export NB_SERVERS_DIR="${NB_SERVERS_DIR:-$BUILD/servers}"
  bash "$ROOT/scripts/servers.sh" start ${BENCH_SERVERS:-redis etcd mosquitto influxdb} >/dev/null
  eval "$(bash "$ROOT/scripts/servers.sh" env)"
}

bench_start_core() {
  KEY="$(head -c 48 /dev/urandom | base64 -w0)"
  CORE_PORT="$(free_port)"
  mkdir -p "$TMP/files"
  (cd "$ROOT" && exec env "App.RunMode=release" "App.Log.Level=2" "App.JWTAuth.SigningKey=$KEY" \
    "App.Root.UserName=benchroot" "App.Redis.Addrs=$NB_REDIS_ADDR" "App.Etcd.Endpoints=$NB_ETCD_ENDPOINT" \
    "App.EtcdConfig=/nimbrel/bench/$$/" "App.MQ.MQTT.Port=${NB_MQTT_ADDR##*:}" \
    "App.TSDB.Influx.Addr=$NB_INFLUX_URL" "App.Server.HTTP.Port=$CORE_PORT" \
    "App.Server.GRPC.Port=$(free_port)" "App.FileServer.FileServer=$TMP/files" "${DB_ENV[@]}" "$@" \
    "$BUILD/cmd/core/core" -c configs/config.yaml >"$TMP/server.log" 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null && break; sleep 0.1; done
  curl -sf "http://127.0.0.1:$CORE_PORT/core/time" >/dev/null || { echo "core does not answer" >&2; cat "$TMP/server.log" >&2; exit 1; }
}
