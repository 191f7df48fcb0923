#!/usr/bin/env bash
# End-to-end check of scripts/servers.sh: starts every server, talks to each
# one with its own client through the addresses `servers.sh env` exports,
# checks that start is idempotent, that nothing listens beyond loopback, that a
# broken server makes start fail loudly, that stop leaves nothing behind, and
# that a stopped set comes back with its data. Prints "N passed, N failed".
#
# Uses its own state folder (NB_SMOKE_DIR, default build/servers-smoke) so it
# never touches the servers a developer has running in build/servers.
set -uo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
SERVERS=$REPO/scripts/servers.sh
mkdir -p "${NB_SMOKE_DIR:-$REPO/build/servers-smoke}"
export NB_SERVERS_DIR; NB_SERVERS_DIR=$(cd "${NB_SMOKE_DIR:-$REPO/build/servers-smoke}" && pwd -P)
ALL=(redis redis-cluster etcd mosquitto rabbitmq postgres mariadb influxdb)
RUN_ID="$$-$RANDOM"
passed=0 failed=0

pass() { passed=$((passed + 1)); printf 'PASS  %s\n' "$1"; }
fail() {
  failed=$((failed + 1)); printf 'FAIL  %s\n' "$1"
  [ -n "${2:-}" ] && printf '%s\n' "$2" | tail -n 25 | sed 's/^/      /'
  return 0
}
# check NAME command...: passes when the command exits 0
check() {
  local name=$1 out t; shift
  t=$(now)
  if out=$("$@" 2>&1); then pass "$name ($(since "$t") s)"; else fail "$name ($(since "$t") s)" "$out"; fi
}

cleanup() {
  [ "${NB_SMOKE_KEEP:-0}" = 1 ] || "$SERVERS" stop >/dev/null 2>&1 || true
  rm -rf "${BROKEN_DIR:-/nonexistent-nb}"
}
trap cleanup EXIT

hostport() { local a=${1#*://}; a=${a%%/*}; echo "${a%:*} ${a##*:}"; }
now() { printf '%s' "${EPOCHREALTIME/,/.}"; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.1f", b-a}'; }

# ----------------------------------------------------------- the checks

env_complete() {
  local v missing=()
  for v in NB_REDIS_ADDR NB_REDIS_CLUSTER_ADDRS NB_ETCD_ENDPOINT NB_MQTT_ADDR NB_AMQP_URL \
           NB_PG_DSN NB_PG_HOST NB_PG_PORT NB_PG_USER NB_MYSQL_HOST NB_MYSQL_PORT NB_MYSQL_USER \
           NB_INFLUX_URL; do
    [ -n "${!v:-}" ] || missing+=("$v")
  done
  [ "${NB_MYSQL_PASSWORD+set}" = set ] || missing+=(NB_MYSQL_PASSWORD)
  [ ${#missing[@]} -eq 0 ] || { echo "missing: ${missing[*]}"; return 1; }
  [[ $NB_REDIS_ADDR =~ ^127\.0\.0\.1:[0-9]+$ ]] || { echo "NB_REDIS_ADDR=$NB_REDIS_ADDR"; return 1; }
  [[ $NB_REDIS_CLUSTER_ADDRS =~ ^127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+$ ]] || { echo "NB_REDIS_CLUSTER_ADDRS=$NB_REDIS_CLUSTER_ADDRS"; return 1; }
  [[ $NB_ETCD_ENDPOINT =~ ^127\.0\.0\.1:[0-9]+$ ]] || { echo "NB_ETCD_ENDPOINT=$NB_ETCD_ENDPOINT"; return 1; }
  [[ $NB_MQTT_ADDR =~ ^tcp://127\.0\.0\.1:[0-9]+$ ]] || { echo "NB_MQTT_ADDR=$NB_MQTT_ADDR"; return 1; }
  [[ $NB_AMQP_URL =~ ^amqp://guest:guest@127\.0\.0\.1:[0-9]+/$ ]] || { echo "NB_AMQP_URL=$NB_AMQP_URL"; return 1; }
  [ "$NB_PG_DSN" = "host=127.0.0.1 port=$NB_PG_PORT user=postgres dbname=postgres" ] || { echo "NB_PG_DSN=$NB_PG_DSN"; return 1; }
  [ "$NB_MYSQL_USER" = root ] && [ -z "$NB_MYSQL_PASSWORD" ] || { echo "mysql user/password"; return 1; }
  [[ $NB_INFLUX_URL =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || { echo "NB_INFLUX_URL=$NB_INFLUX_URL"; return 1; }
}

env_file_matches() { diff <("$SERVERS" env) "$NB_SERVERS_DIR/env.sh"; }

redis_roundtrip() {
  local h p key="nb:smoke:$RUN_ID" val="v-$RANDOM-$RANDOM" got
  read -r h p < <(hostport "$NB_REDIS_ADDR")
  [ "$(redis-cli -h "$h" -p "$p" set "$key" "$val")" = OK ] || return 1
  got=$(redis-cli -h "$h" -p "$p" get "$key")
  [ "$got" = "$val" ] || { echo "got '$got', want '$val'"; return 1; }
  redis-cli -h "$h" -p "$p" del "$key" >/dev/null
}

redis_cluster_roundtrip() {
  local addrs h1 p1 h3 p3 i got want info
  IFS=, read -r -a addrs <<<"$NB_REDIS_CLUSTER_ADDRS"
  read -r h1 p1 < <(hostport "${addrs[0]}")
  read -r h3 p3 < <(hostport "${addrs[2]}")
  info=$(redis-cli -h "$h1" -p "$p1" cluster info)
  grep -q '^cluster_state:ok' <<<"$info" || { echo "$info"; return 1; }
  grep -q '^cluster_size:3' <<<"$info" || { echo "$info"; return 1; }
  # written through one node, read through another: -c has to follow MOVED
  got=$(for i in $(seq 1 30); do echo "set nb:smoke:$RUN_ID:$i val$i"; done |
        redis-cli -c -h "$h1" -p "$p1" | grep -v '^-> Redirected' | sort | uniq -c | tr -s ' ')
  [ "$got" = " 30 OK" ] || { echo "set replies: $got"; return 1; }
  got=$(for i in $(seq 1 30); do echo "get nb:smoke:$RUN_ID:$i"; done |
        redis-cli -c -h "$h3" -p "$p3" | grep -v '^-> Redirected')
  want=$(for i in $(seq 1 30); do echo "val$i"; done)
  [ "$got" = "$want" ] || { diff <(echo "$want") <(echo "$got"); return 1; }
  # and the keys really are spread over all three masters
  local a h p n
  for a in "${addrs[@]}"; do
    read -r h p < <(hostport "$a")
    n=$(redis-cli -h "$h" -p "$p" dbsize)
    [ "${n:-0}" -gt 0 ] || { echo "node $a holds no keys"; return 1; }
  done
  for i in $(seq 1 30); do echo "del nb:smoke:$RUN_ID:$i"; done | redis-cli -c -h "$h1" -p "$p1" >/dev/null
}

etcd_roundtrip() {
  local key="/nb/smoke/$RUN_ID" val="v-$RANDOM" got
  ETCDCTL_API=3 etcdctl --endpoints="$NB_ETCD_ENDPOINT" put "$key" "$val" | grep -qx OK || return 1
  got=$(ETCDCTL_API=3 etcdctl --endpoints="$NB_ETCD_ENDPOINT" get "$key" --print-value-only)
  [ "$got" = "$val" ] || { echo "got '$got', want '$val'"; return 1; }
  ETCDCTL_API=3 etcdctl --endpoints="$NB_ETCD_ENDPOINT" del "$key" >/dev/null
}

mqtt_roundtrip() {
  local h p topic="nb/smoke/$RUN_ID" msg="hello-$RANDOM" out sub i
  read -r h p < <(hostport "$NB_MQTT_ADDR")
  out=$(mktemp)
  timeout 20 mosquitto_sub -h "$h" -p "$p" -t "$topic" -q 1 -C 1 >"$out" 2>&1 &
  sub=$!
  # not retained: keep publishing until the subscriber has subscribed and got one
  for i in $(seq 1 50); do
    mosquitto_pub -h "$h" -p "$p" -t "$topic" -q 1 -m "$msg" || { rm -f "$out"; return 1; }
    [ -s "$out" ] && break
    sleep 0.2
  done
  wait "$sub"
  local got; got=$(cat "$out"); rm -f "$out"
  [ "$got" = "$msg" ] || { echo "got '$got', want '$msg'"; return 1; }
}

amqp_roundtrip() { python3 "$REPO/scripts/amqp_probe.py" roundtrip "$NB_AMQP_URL"; }

# a queue made over AMQP must show up in the broker's own tooling, and go away
amqp_queue_visible() {
  local q="nb-smoke-$RUN_ID" body="body-$RANDOM" listed got
  python3 "$REPO/scripts/amqp_probe.py" put "$NB_AMQP_URL" "$q" "$body" || return 1
  listed=$("$SERVERS" rabbitmqctl list_queues -q name messages 2>&1)
  grep -Eq "^${q}[[:space:]]+1\$" <<<"$listed" || { echo "list_queues: $listed"; return 1; }
  got=$(python3 "$REPO/scripts/amqp_probe.py" take "$NB_AMQP_URL" "$q") || return 1
  [ "$got" = "$body" ] || { echo "got '$got', want '$body'"; return 1; }
  listed=$("$SERVERS" rabbitmqctl list_queues -q name 2>&1)
  ! grep -qx "$q" <<<"$listed" || { echo "queue still there: $listed"; return 1; }
}

amqp_bad_password_rejected() {
  local url=${NB_AMQP_URL/guest:guest/guest:wrong} out
  if out=$(python3 "$REPO/scripts/amqp_probe.py" login "$url" 2>&1); then echo "logged in: $out"; return 1; fi
  # refused at login, not unreachable
  grep -q 'ACCESS_REFUSED' <<<"$out" || { echo "$out"; return 1; }
}

pg_roundtrip() {
  local got
  got=$(psql "$NB_PG_DSN" -X -tA -c 'select 1') || return 1
  [ "$got" = 1 ] || { echo "select 1 gave '$got'"; return 1; }
  got=$(psql -X -h "$NB_PG_HOST" -p "$NB_PG_PORT" -U "$NB_PG_USER" -d postgres -tA -v ON_ERROR_STOP=1 \
    -c "create table if not exists nb_smoke (id int primary key, v text)" \
    -c "insert into nb_smoke values (1, 'kept') on conflict (id) do nothing" \
    -c "select v from nb_smoke where id = 1") || return 1
  [ "$(tail -n1 <<<"$got")" = kept ] || { echo "$got"; return 1; }
}
pg_kept_data() { [ "$(psql "$NB_PG_DSN" -X -tA -c 'select v from nb_smoke where id = 1')" = kept ]; }

mysql() {
  command mariadb --no-defaults --protocol=TCP -h "$NB_MYSQL_HOST" -P "$NB_MYSQL_PORT" -u "$NB_MYSQL_USER" \
    ${NB_MYSQL_PASSWORD:+--password="$NB_MYSQL_PASSWORD"} -N -B "$@"
}
mysql_roundtrip() {
  local got
  got=$(mysql -e 'select 1') || return 1
  [ "$got" = 1 ] || { echo "select 1 gave '$got'"; return 1; }
  got=$(mysql -e "create database if not exists nb_smoke;
                  create table if not exists nb_smoke.t (id int primary key, v varchar(20));
                  insert ignore into nb_smoke.t values (1, 'kept');
                  select v from nb_smoke.t where id = 1") || return 1
  [ "$got" = kept ] || { echo "$got"; return 1; }
}
mysql_kept_data() { [ "$(mysql -e 'select v from nb_smoke.t where id = 1')" = kept ]; }

influx_roundtrip() {
  local ts val=$RANDOM out
  curl -sf -XPOST "$NB_INFLUX_URL/query" --data-urlencode 'q=CREATE DATABASE nb_smoke' >/dev/null || { echo "create database"; return 1; }
  ts=$(date +%s)000000000
  curl -sf -XPOST "$NB_INFLUX_URL/write?db=nb_smoke" --data-binary "probe,run=$RUN_ID v=$val $ts" || { echo "write"; return 1; }
  out=$(curl -sf -G "$NB_INFLUX_URL/query" --data-urlencode db=nb_smoke \
        --data-urlencode "q=SELECT v FROM probe WHERE run = '$RUN_ID'") || { echo "query"; return 1; }
  grep -q "\[\"[^\"]*\",$val\]" <<<"$out" || { echo "query gave: $out"; return 1; }
  out=$(curl -sf -G "$NB_INFLUX_URL/query" --data-urlencode 'q=SHOW DATABASES') || return 1
  grep -q '"nb_smoke"' <<<"$out" || { echo "$out"; return 1; }
}

# Pids of live processes running out of the state folder.
our_pids() {
  python3 - "$NB_SERVERS_DIR" <<'EOF'
import os, sys
root = sys.argv[1]
for e in os.listdir("/proc"):
    if not e.isdigit():
        continue
    try:
        cwd = os.readlink("/proc/%s/cwd" % e)
        state = open("/proc/%s/stat" % e).read().rsplit(")", 1)[1].split()[0]
    except OSError:
        continue
    if state != "Z" and (cwd == root or cwd.startswith(root + "/")):
        print(e)
EOF
}

# Every TCP/UDP listener of our servers is on loopback, and each server has one.
loopback_only() {
  local line pid bad=() seen=" " pids
  pids=" $(our_pids | tr '\n' ' ') "
  while read -r line; do
    local addr; addr=$(awk '{print $5}' <<<"$line")
    for pid in $(grep -o 'pid=[0-9]*' <<<"$line" | cut -d= -f2); do
      case "$pids" in *" $pid "*) ;; *) continue ;; esac
      seen+="$pid "
      case "${addr%:*}" in 127.0.0.1|'[::1]') ;; *) bad+=("$line") ;; esac
    done
  done < <(ss -ltunpH)
  [ ${#bad[@]} -eq 0 ] || { printf 'not on loopback: %s\n' "${bad[@]}"; return 1; }
  local n
  for n in "${ALL[@]}"; do
    local f=$NB_SERVERS_DIR/$n/ports p
    for p in $(head -c 200 "$f"); do
      ss -ltnH "sport = :$p" | grep -q . && continue 2
    done
    echo "$n listens on none of its ports ($(cat "$f"))"; return 1
  done
}

same_ports_and_pids() {
  local before=$1 after
  after=$(snapshot)
  [ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after"); return 1; }
}
snapshot() {
  local n
  for n in "${ALL[@]}"; do
    echo "$n ports $(cat "$NB_SERVERS_DIR/$n/ports" 2>/dev/null)"
  done
  cat "$NB_SERVERS_DIR"/*/pid "$NB_SERVERS_DIR"/redis-cluster/node*/pid 2>/dev/null | sort
}

nothing_left() {
  local left
  left=$(our_pids)
  [ -z "$left" ] || { for p in $left; do echo "left running: $p $(tr '\0' ' ' </proc/$p/cmdline)"; done; return 1; }
  if "$SERVERS" status >/dev/null 2>&1; then echo "status claims something still runs"; return 1; fi
  [ -z "$("$SERVERS" env | grep -v NB_SERVERS_DIR)" ] || { echo "env still exports addresses"; return 1; }
}

# A server that cannot come up must make start fail, name it, and show its log.
broken_start_fails() {
  BROKEN_DIR=$(mktemp -d)
  mkdir -p "$BROKEN_DIR/redis"
  : >"$BROKEN_DIR/redis/data"   # a file where redis wants its working directory
  local out rc
  out=$(NB_SERVERS_DIR=$BROKEN_DIR NB_SERVERS_TIMEOUT=20 "$SERVERS" start redis 2>&1); rc=$?
  NB_SERVERS_DIR=$BROKEN_DIR "$SERVERS" stop >/dev/null 2>&1
  rm -rf "$BROKEN_DIR"
  [ $rc -ne 0 ] || { echo "start succeeded: $out"; return 1; }
  grep -q 'redis exited before answering' <<<"$out" || { echo "$out"; return 1; }
  grep -q 'last lines of' <<<"$out" || { echo "no log tail: $out"; return 1; }
}

round_trips() {
  local tag=$1
  check "$tag redis SET/GET" redis_roundtrip
  check "$tag redis-cluster SET/GET across nodes" redis_cluster_roundtrip
  check "$tag etcd put/get" etcd_roundtrip
  check "$tag mosquitto publish/subscribe" mqtt_roundtrip
  check "$tag rabbitmq publish/get over AMQP" amqp_roundtrip
  check "$tag rabbitmq queue seen by rabbitmqctl" amqp_queue_visible
  check "$tag rabbitmq rejects a wrong password" amqp_bad_password_rejected
  check "$tag postgres select/insert" pg_roundtrip
  check "$tag mariadb select/insert" mysql_roundtrip
  check "$tag influxdb write/query" influx_roundtrip
}

start_all() {
  local tag=$1 t0 out
  t0=$(now)
  if out=$("$SERVERS" start 2>&1); then
    pass "$tag start all ($(since "$t0") s)"
    printf '%s\n' "$out" | grep -E '^[a-z-]+: ' | sed 's/^/      /'
    eval "$("$SERVERS" env)"
    return 0
  fi
  fail "$tag start all" "$out"
  return 1
}

# ------------------------------------------------------------------ run

# from scratch every time, so first-time setup (initdb, install-db, cluster
# creation) is covered as well as the restart on existing data further down
"$SERVERS" clean >/dev/null 2>&1

if start_all "first"; then
  check "env exports every address" env_complete
  check "env.sh matches env" env_file_matches
  round_trips "first"
  check "listeners are loopback only" loopback_only
  before=$(snapshot)
  t0=$(now)
  check "start again reuses running servers" "$SERVERS" start
  check "reuse kept ports and pids" same_ports_and_pids "$before"
  echo "      (second start took $(since "$t0") s)"
fi

check "start fails loudly for a broken server" broken_start_fails

# a server whose pid file got lost must still be found and stopped
rm -f "$NB_SERVERS_DIR/redis/pid" "$NB_SERVERS_DIR/rabbitmq/pid"
check "stop" "$SERVERS" stop
check "stop leaves nothing running, even without pid files" nothing_left

if start_all "restart"; then
  check "env exports every address after restart" env_complete
  round_trips "restart"
  check "postgres kept its data" pg_kept_data
  check "mariadb kept its data" mysql_kept_data
  check "stop after restart" "$SERVERS" stop
  check "nothing running after restart" nothing_left
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
