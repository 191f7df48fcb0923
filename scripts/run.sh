#!/usr/bin/env bash
# Installs what is missing, builds the service, starts the local Redis, etcd,
# MQTT broker and InfluxDB it needs (in build-run/servers), and runs `core` on the
# default configuration with SQLite under ./data.
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$REPO"

bash scripts/install-deps.sh

BUILD=${NB_RUN_BUILD_DIR:-$REPO/build-run}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_BUILD_TESTS=OFF >/dev/null
ninja -C "$BUILD" ${NB_JOBS:+-j "$NB_JOBS"} core

export NB_SERVERS_DIR=${NB_SERVERS_DIR:-$BUILD/servers}
bash scripts/servers.sh start redis etcd mosquitto influxdb
eval "$(bash scripts/servers.sh env)"

mkdir -p data
source scripts/local-keys.sh

# Settings reach the service through environment variables named by their key
# path, spelled as in configs/config.yaml.
exec env \
  "App.JWTAuth.SigningKey=$(cat .local/signing.key)" \
  "DefaultAppKey=$(cat .local/default-app.key)" \
  "DefaultAppSecret=$(cat .local/default-app.secret)" \
  "App.Redis.Addrs=$NB_REDIS_ADDR" \
  "App.Etcd.Endpoints=$NB_ETCD_ENDPOINT" \
  "App.MQ.MQTT.Port=${NB_MQTT_ADDR##*:}" \
  "App.TSDB.Influx.Addr=$NB_INFLUX_URL" \
  "$BUILD/cmd/core/core" -c configs/config.yaml "$@"
