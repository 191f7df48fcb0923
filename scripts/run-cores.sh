#!/usr/bin/env bash
# Runs several cores (default 2) on one machine over shared stores, as the
# README's "Several cores" describes: installs what is missing, builds `core`,
# starts local PostgreSQL, a Redis cluster, etcd, an MQTT broker and InfluxDB
# (in build-run/servers), makes the database "nimbrel", and runs core i on
# HTTP port 8080+i and gRPC port 9090+i (i from 0) with configs/config.cluster.yaml.
# Each core logs to build-run/cores/core-<i>.log; Ctrl-C stops them all.
#
#   bash scripts/run-cores.sh [count]
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$REPO"
COUNT=${1:-2}
case "$COUNT" in ''|*[!0-9]*) echo "run-cores.sh: the count must be a number" >&2; exit 2 ;; esac

bash scripts/install-deps.sh

BUILD=${NB_RUN_BUILD_DIR:-$REPO/build-run}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" ${NB_JOBS:+-j "$NB_JOBS"} core

export NB_SERVERS_DIR=${NB_SERVERS_DIR:-$BUILD/servers}
bash scripts/servers.sh start postgres redis-cluster etcd mosquitto influxdb
eval "$(bash scripts/servers.sh env)"

# The database the cores share; each project becomes a schema in it.
psql -h "$NB_PG_HOST" -p "$NB_PG_PORT" -U "$NB_PG_USER" -d postgres -tAc \
  "SELECT 1 FROM pg_database WHERE datname = 'nimbrel'" | grep -q 1 ||
  psql -h "$NB_PG_HOST" -p "$NB_PG_PORT" -U "$NB_PG_USER" -d postgres -qc 'CREATE DATABASE nimbrel'

# One signing key and one default application for all cores (the same
# files scripts/run.sh uses).
mkdir -p data "$BUILD/cores"
source scripts/local-keys.sh

pids=()
stop() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait || true
}
trap stop EXIT INT TERM
for ((i = 0; i < COUNT; i++)); do
  env \
    "App.JWTAuth.SigningKey=$(cat .local/signing.key)" \
    "DefaultAppKey=$(cat .local/default-app.key)" \
    "DefaultAppSecret=$(cat .local/default-app.secret)" \
    "App.Server.HTTP.Port=$((8080 + i))" \
    "App.Server.GRPC.Port=$((9090 + i))" \
    "App.RelDB.Postgres.Host=$NB_PG_HOST" \
    "App.RelDB.Postgres.Port=$NB_PG_PORT" \
    "App.RelDB.Postgres.User=$NB_PG_USER" \
    "App.Redis.Addrs=$NB_REDIS_CLUSTER_ADDRS" \
    "App.Etcd.Endpoints=$NB_ETCD_ENDPOINT" \
    "App.MQ.MQTT.Port=${NB_MQTT_ADDR##*:}" \
    "App.TSDB.Influx.Addr=$NB_INFLUX_URL" \
    "$BUILD/cmd/core/core" -c configs/config.cluster.yaml >"$BUILD/cores/core-$i.log" 2>&1 &
  pids+=("$!")
  echo "core $i: http://127.0.0.1:$((8080 + i))/core (gRPC $((9090 + i))), log $BUILD/cores/core-$i.log"
done
wait -n "${pids[@]}" || true
echo "a core stopped; see its log in $BUILD/cores" >&2
