#!/usr/bin/env bash
# Runs the real servers the tests talk to, each as a private instance on
# 127.0.0.1 with all its state in one folder, never the system-wide daemons.
#
#   scripts/servers.sh start [name...]   start (or reuse) servers; no name = all
#   scripts/servers.sh stop  [name...]   stop servers; no name = all, plus leftovers
#   scripts/servers.sh status [name...]  show what runs; non-zero if any is down
#   scripts/servers.sh env               print `export NB_...=` lines for the tests
#   scripts/servers.sh rabbitmqctl ARGS  run rabbitmqctl against our broker
#   scripts/servers.sh clean             stop all and delete the state folder
#
# Names: redis redis-cluster etcd mosquitto rabbitmq postgres mariadb influxdb
#
# State lives in $NB_SERVERS_DIR (default <repo>/build/servers): one folder per
# server with its data, logs, pid files and a `port` file; `env.sh` there holds
# the same exports as `env`. NB_SERVERS_TIMEOUT (seconds, default 90) bounds how
# long each server may take to answer.
set -euo pipefail

ALL_SERVERS=(redis redis-cluster etcd mosquitto rabbitmq postgres mariadb influxdb)

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
REPO=$(cd "$SCRIPT_DIR/.." && pwd -P)
DIR=${NB_SERVERS_DIR:-$REPO/build/servers}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd -P)   # /proc shows physical paths; compare against those
TIMEOUT=${NB_SERVERS_TIMEOUT:-90}
PG_BIN=$( (pg_config --bindir 2>/dev/null) || true)
[ -x "$PG_BIN/initdb" ] || PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
RABBIT_BIN=/usr/lib/rabbitmq/bin   # the /usr/sbin wrappers would switch to the rabbitmq user
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
HOST=127.0.0.1

say() { printf '%s\n' "$*" >&2; }
die() { say "servers.sh: $*"; exit 1; }
now() { printf '%s' "${EPOCHREALTIME/,/.}"; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.1f", b-a}'; }

known() { local s; for s in "${ALL_SERVERS[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

# --------------------------------------------------------------- processes

# A pid file only counts if its process is alive and still works inside our
# folder: after a reboot the number may belong to something else entirely.
pid_of() {
  local pidfile=$1 within=$2 pid='' cwd
  [ -s "$pidfile" ] || return 1
  read -r pid <"$pidfile" 2>/dev/null || true
  pid=${pid//[!0-9]/}
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
  cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || return 1
  case "$cwd/" in "$within"/*) printf '%s' "$pid"; return 0 ;; esac
  return 1
}

# Starts a server detached from our session (so ^C or logging out of the
# calling shell leaves it alone), with its cwd in its folder, and records the
# pid. NB_SERVERS_TAG in its environment lets `stop` find strays later.
launch() {
  local d=$1 pidfile=$2 log=$3; shift 3
  rm -f "$pidfile"
  ( cd "$d" && NB_SERVERS_TAG="$d" exec setsid -f sh -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" \
      >>"$log" 2>&1 </dev/null 9>&- )
  local i
  for i in $(seq 50); do [ -s "$pidfile" ] && return 0; sleep 0.1; done
  say "servers.sh: no pid recorded for $*"
  return 1
}

# Sends TERM (unless told the process was already asked to stop), waits up to
# `grace` seconds, then KILLs.
terminate() {
  local pid=$1 grace=${2:-15} signal=${3:-TERM} i
  kill -0 "$pid" 2>/dev/null || return 0
  [ "$signal" = none ] || kill -"$signal" "$pid" 2>/dev/null || true
  for i in $(seq $((grace * 10))); do
    kill -0 "$pid" 2>/dev/null || return 0
    # a zombie is gone as far as we are concerned
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.1
  done
  say "servers.sh: pid $pid did not stop in ${grace}s, killing it"
  kill -KILL "$pid" 2>/dev/null || true
}

# Pids of processes that belong to a server folder: tagged through their
# environment, or a server binary whose cwd or command line is inside it.
# Our own shell and its ancestors are never candidates.
stray_pids() {
  "$PYTHON" - "$1" <<'EOF'
import os, sys
within = sys.argv[1]
servers = {"redis-server", "redis-check-rdb", "etcd", "mosquitto", "beam.smp", "epmd", "erl_child_setup",
           "postgres", "mariadbd", "influxd"}
keep, p = set(), os.getpid()
while p > 1:
    keep.add(p)
    try:
        p = int(open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        break
tag = ("NB_SERVERS_TAG=" + within).encode()
inside = lambda path: path == within or path.startswith(within + "/")
for entry in os.listdir("/proc"):
    if not entry.isdigit() or int(entry) in keep:
        continue
    base = "/proc/" + entry
    try:
        env = open(base + "/environ", "rb").read().split(b"\0")
        if any(e == tag or e.startswith(tag + b"/") for e in env):
            print(entry)
            continue
        if os.path.basename(os.readlink(base + "/exe")) not in servers:
            continue
        cmdline = open(base + "/cmdline", "rb").read().decode(errors="replace")
        if inside(os.readlink(base + "/cwd")) or (within + "/") in cmdline:
            print(entry)
    except OSError:
        continue
EOF
}

kill_strays() {
  local within=$1 pids pid
  pids=$(stray_pids "$within") || true
  [ -n "$pids" ] || return 0
  for pid in $pids; do
    local cmd; cmd=$( { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | cut -c1-80) || cmd=""
    [ -n "$cmd" ] || continue   # gone already, or a zombie
    say "servers.sh: stopping leftover pid $pid ($cmd)"
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $pids; do terminate "$pid" 10 none; done
}

# ------------------------------------------------------------------- ports

# Free loopback ports: a bind() that succeeds means nobody listens there.
# SO_REUSEADDR, as every server here sets it, so a port whose last connection
# sits in TIME_WAIT still counts as free. Ports come from below the kernel's
# ephemeral range (outgoing connections cannot grab them between our pick and
# the server's bind), scanning from a random base so parallel checkouts rarely
# collide.
pick_ports() {
  "$PYTHON" - "$1" ${CLAIMED:-} <<'EOF'
import random, socket, sys
count, claimed = int(sys.argv[1]), {int(p) for p in sys.argv[2:]}
try:
    eph_low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    eph_low = 32768
lo, hi = 15000, min(32000, eph_low)
if hi - lo < 2000:
    lo, hi = 20000, 60000
def free(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
port, found, tried = random.randrange(lo, hi), [], 0
while len(found) < count and tried < hi - lo:
    if port not in claimed and free(port):
        found.append(port)
    port, tried = (port + 1 if port + 1 < hi else lo), tried + 1
print(" ".join(map(str, found)))
EOF
}

ports_free() {
  [ $# -gt 0 ] || return 1
  "$PYTHON" - "$@" <<'EOF'
import socket, sys
for p in sys.argv[1:]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", int(p)))
    except (OSError, ValueError):
        sys.exit(1)
    finally:
        s.close()
EOF
}

port_open() { (exec 3<>"/dev/tcp/$HOST/$1") 2>/dev/null; }

# Gives a server the ports it had last time when they are still free,
# otherwise fresh ones; sets PORTS_CHANGED=1 in the latter case. All ports go
# to DIR/ports, and one by one into the named files; the first file takes
# whatever is left over (redis-cluster keeps its three client ports there).
# Must not run in a subshell: CLAIMED carries the ports taken by this run.
# usage: alloc_ports DIR COUNT FILE...
alloc_ports() {
  local d=$1 count=$2; shift 2
  local old=() p
  PORTS_CHANGED=0
  [ -s "$d/ports" ] && read -r -a old <"$d/ports"
  if [ "${#old[@]}" -eq "$count" ] && ports_free "${old[@]}"; then
    local dup=0
    for p in "${old[@]}"; do case " ${CLAIMED:-} " in *" $p "*) dup=1 ;; esac; done
    if [ $dup -eq 0 ]; then CLAIMED="${CLAIMED:-} ${old[*]}"; return 0; fi
  fi
  local new; read -r -a new <<<"$(pick_ports "$count")"
  [ "${#new[@]}" -eq "$count" ] || die "could not find $count free ports"
  CLAIMED="${CLAIMED:-} ${new[*]}"
  PORTS_CHANGED=1
  echo "${new[*]}" >"$d/ports"
  local first=$1; shift
  local nfirst=$((count - $#)) i f
  printf '%s\n' "${new[@]:0:$nfirst}" >"$d/$first"
  i=$nfirst
  for f in "$@"; do echo "${new[$i]}" >"$d/$f"; i=$((i + 1)); done
}

# Waits until `check...` succeeds, failing early if the server died.
# usage: wait_ready NAME PIDFILE WITHIN LOG check...
wait_ready() {
  local name=$1 pidfile=$2 within=$3 log=$4; shift 4
  local deadline=$((SECONDS + TIMEOUT))
  while :; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    if ! pid_of "$pidfile" "$within" >/dev/null; then
      # some servers exit right after a successful check was impossible; look once more
      "$@" >/dev/null 2>&1 && return 0
      fail_log "$name" "exited before answering" "$log"; return 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      fail_log "$name" "did not answer within ${TIMEOUT}s" "$log"; return 1
    fi
    sleep 0.2
  done
}

fail_log() {
  local name=$1 why=$2; shift 2
  say "servers.sh: $name $why"
  local f
  for f in "$@"; do
    [ -s "$f" ] || continue
    say "---- last lines of $f ----"
    tail -n 30 "$f" >&2
  done
}

# ------------------------------------------------------------------- redis

redis_ping() { [ "$(timeout 3 redis-cli -h $HOST -p "$1" ping 2>/dev/null)" = PONG ]; }

redis_conf() { # DIR PORT [BUSPORT]
  cat >"$1/redis.conf" <<EOF
bind $HOST
port $2
protected-mode yes
daemonize no
dir $1/data
logfile ""
save ""
appendonly no
EOF
  if [ -n "${3:-}" ]; then
    cat >>"$1/redis.conf" <<EOF
cluster-enabled yes
cluster-config-file $1/data/nodes.conf
cluster-port $3
cluster-node-timeout 5000
cluster-require-full-coverage yes
EOF
  fi
  mkdir -p "$1/data"
}

running_redis() { pid_of "$DIR/redis/pid" "$DIR/redis" >/dev/null; }
ready_redis() { redis_ping "$(cat "$DIR/redis/port")"; }
prepare_redis() { mkdir -p "$DIR/redis"; alloc_ports "$DIR/redis" 1 port; }
start_redis() {
  local d=$DIR/redis port; port=$(cat "$d/port")
  redis_conf "$d" "$port"
  launch "$d" "$d/pid" "$d/redis.log" redis-server "$d/redis.conf"
  wait_ready redis "$d/pid" "$d" "$d/redis.log" redis_ping "$port"
}
stop_redis() {
  local d=$DIR/redis pid
  pid=$(pid_of "$d/pid" "$d") || return 0
  timeout 5 redis-cli -h $HOST -p "$(cat "$d/port")" shutdown nosave >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null || true
  terminate "$pid" 10 none
}

# ----------------------------------------------------------- redis-cluster

cluster_ports() { cat "$DIR/redis-cluster/port"; }
cluster_ok() {
  local p
  for p in $(cluster_ports); do
    timeout 3 redis-cli -h $HOST -p "$p" cluster info 2>/dev/null | grep -q '^cluster_state:ok' || return 1
  done
}
cluster_alive() { # all | any
  local i n=0
  for i in 1 2 3; do pid_of "$DIR/redis-cluster/node$i/pid" "$DIR/redis-cluster/node$i" >/dev/null && n=$((n + 1)); done
  if [ "$1" = all ]; then [ $n -eq 3 ]; else [ $n -gt 0 ]; fi
}
# Every slot served, no slot migrating or importing, every node agreeing on
# the owners: what `redis-cli --cluster check` reports without a warning.
cluster_sound() {
  local out
  out=$(timeout 10 redis-cli --cluster check "$HOST:$(cluster_ports | head -n1)" 2>&1) || return 1
  ! grep -qE '^\[(WARNING|ERR)\]' <<<"$out"
}
running_redis-cluster() { cluster_alive all; }
ready_redis-cluster() { cluster_ok && cluster_sound; }
prepare_redis-cluster() {
  local d=$DIR/redis-cluster
  mkdir -p "$d"
  # half a cluster is useless: restart it as a whole
  cluster_alive any && stop_redis-cluster
  # node ids are bound to their addresses, so new ports mean a new cluster
  alloc_ports "$d" 6 port bus1 bus2 bus3
  [ $PORTS_CHANGED -eq 0 ] || rm -rf "$d"/node*
}
start_redis-cluster() {
  local d=$DIR/redis-cluster ports i=1 p log addrs=()
  mapfile -t ports < <(cluster_ports)
  for p in "${ports[@]}"; do
    mkdir -p "$d/node$i"
    redis_conf "$d/node$i" "$p" "$(cat "$d/bus$i")"
    launch "$d/node$i" "$d/node$i/pid" "$d/node$i/redis.log" redis-server "$d/node$i/redis.conf"
    addrs+=("$HOST:$p")
    i=$((i + 1))
  done
  for i in 1 2 3; do
    wait_ready redis-cluster "$d/node$i/pid" "$d/node$i" "$d/node$i/redis.log" redis_ping "${ports[$((i - 1))]}" || return 1
  done
  # nodes.conf from an earlier run brings the cluster back by itself, unless
  # that run left it unsound (killed half-way through moving a slot): then
  # it starts over empty.
  local known
  known=$(timeout 3 redis-cli -h $HOST -p "${ports[0]}" cluster info | awk -F: '/^cluster_known_nodes/{print $2+0}')
  if [ "$known" = 3 ] && ! cluster_settles; then
    say "servers.sh: redis-cluster from the last run is not sound; starting a fresh one"
    redis_cluster_wipe
    known=0
  fi
  if [ "$known" != 3 ]; then
    if ! timeout 60 redis-cli --cluster create "${addrs[@]}" --cluster-replicas 0 --cluster-yes >"$d/create.log" 2>&1; then
      fail_log redis-cluster "could not be created" "$d/create.log" "$d/node1/redis.log"; return 1
    fi
  fi
  local deadline=$((SECONDS + TIMEOUT))
  until cluster_ok && cluster_sound; do
    if [ $SECONDS -ge $deadline ]; then
      redis-cli --cluster check "$HOST:${ports[0]}" >"$d/check.log" 2>&1 || true
      fail_log redis-cluster "never became sound (cluster_state:ok, --cluster check)" "$d/check.log" "$d/create.log" "$d/node1/redis.log"; return 1
    fi
    sleep 0.2
  done
}
# Up to 15 s for a restored cluster to agree again.
cluster_settles() {
  local deadline=$((SECONDS + 15))
  until cluster_ok && cluster_sound; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}
# Every node emptied and made a lone node with a new id, on the same ports.
redis_cluster_wipe() {
  local p
  for p in $(cluster_ports); do
    timeout 5 redis-cli -h $HOST -p "$p" flushall >/dev/null 2>&1 || true
    timeout 5 redis-cli -h $HOST -p "$p" cluster reset hard >/dev/null 2>&1 || true
  done
}
stop_redis-cluster() {
  local d=$DIR/redis-cluster i pid pids=()
  for i in 1 2 3; do
    pid=$(pid_of "$d/node$i/pid" "$d/node$i") || continue
    kill -TERM "$pid" 2>/dev/null || true
    pids+=("$pid")
  done
  for pid in "${pids[@]}"; do terminate "$pid" 10 none; done
}

# -------------------------------------------------------------------- etcd

etcd_health() { ETCDCTL_API=3 timeout 5 etcdctl --endpoints="$HOST:$1" --command-timeout=3s endpoint health; }
running_etcd() { pid_of "$DIR/etcd/pid" "$DIR/etcd" >/dev/null; }
ready_etcd() { etcd_health "$(cat "$DIR/etcd/port")"; }
prepare_etcd() {
  mkdir -p "$DIR/etcd"
  # the member's peer URL is stored in its data
  alloc_ports "$DIR/etcd" 2 port peer_port
  [ $PORTS_CHANGED -eq 0 ] || rm -rf "$DIR/etcd/data"
}
start_etcd() {
  local d=$DIR/etcd port peer; port=$(cat "$d/port"); peer=$(cat "$d/peer_port")
  launch "$d" "$d/pid" "$d/etcd.log" etcd --name nb --data-dir "$d/data" \
    --listen-client-urls "http://$HOST:$port" --advertise-client-urls "http://$HOST:$port" \
    --listen-peer-urls "http://$HOST:$peer" --initial-advertise-peer-urls "http://$HOST:$peer" \
    --initial-cluster "nb=http://$HOST:$peer" --initial-cluster-state new \
    --initial-cluster-token "nb-$port" --logger zap --log-outputs stderr
  wait_ready etcd "$d/pid" "$d" "$d/etcd.log" etcd_health "$port"
}
stop_etcd() { local pid; pid=$(pid_of "$DIR/etcd/pid" "$DIR/etcd") && terminate "$pid" 10 || true; }

# --------------------------------------------------------------- mosquitto

# A retained message makes the round trip independent of subscribe timing.
mqtt_roundtrip() {
  local topic="nb/ready/$$" got
  timeout 5 mosquitto_pub -h $HOST -p "$1" -t "$topic" -r -m ok || return 1
  got=$(timeout 5 mosquitto_sub -h $HOST -p "$1" -t "$topic" -C 1 -W 3) || return 1
  timeout 5 mosquitto_pub -h $HOST -p "$1" -t "$topic" -r -n || true
  [ "$got" = ok ]
}
running_mosquitto() { pid_of "$DIR/mosquitto/pid" "$DIR/mosquitto" >/dev/null; }
ready_mosquitto() { mqtt_roundtrip "$(cat "$DIR/mosquitto/port")"; }
prepare_mosquitto() { mkdir -p "$DIR/mosquitto"; alloc_ports "$DIR/mosquitto" 1 port; }
start_mosquitto() {
  local d=$DIR/mosquitto port; port=$(cat "$d/port")
  # `user root` keeps it from switching to the mosquitto user, who cannot
  # write our folder
  cat >"$d/mosquitto.conf" <<EOF
listener $port $HOST
allow_anonymous true
persistence false
user root
log_dest stdout
log_type error
log_type warning
log_type notice
EOF
  launch "$d" "$d/pid" "$d/mosquitto.log" mosquitto -c "$d/mosquitto.conf"
  wait_ready mosquitto "$d/pid" "$d" "$d/mosquitto.log" mqtt_roundtrip "$port"
}
stop_mosquitto() { local pid; pid=$(pid_of "$DIR/mosquitto/pid" "$DIR/mosquitto") && terminate "$pid" 10 || true; }

# ---------------------------------------------------------------- rabbitmq

# Everything the broker and its CLI need to find each other and to stay out of
# /etc/rabbitmq and /var/lib/rabbitmq. Erlang's port mapper runs on a port of
# our own, so a system one (or another checkout's) does not matter.
rabbit_env() {
  local d=$DIR/rabbitmq port; port=$(cat "$d/port")
  export HOME=$d/home
  export RABBITMQ_NODENAME=nb$port@localhost
  export RABBITMQ_NODE_IP_ADDRESS=$HOST
  export RABBITMQ_NODE_PORT=$port
  export RABBITMQ_DIST_PORT; RABBITMQ_DIST_PORT=$(cat "$d/dist_port")
  export ERL_EPMD_PORT; ERL_EPMD_PORT=$(cat "$d/epmd_port")
  export ERL_EPMD_ADDRESS=$HOST
  export RABBITMQ_CONFIG_FILE=$d/rabbitmq.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$d/advanced.config
  export RABBITMQ_CONF_ENV_FILE=$d/rabbitmq-env.conf
  export RABBITMQ_ENABLED_PLUGINS_FILE=$d/enabled_plugins
  export RABBITMQ_MNESIA_BASE=$d/mnesia
  export RABBITMQ_LOG_BASE=$d/log
  export RABBITMQ_PID_FILE=$d/rabbitmq.pid
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  # the CLI is an Erlang node too; let the OS pick its port, on loopback
  export RABBITMQ_CTL_DIST_PORT_MIN=0 RABBITMQ_CTL_DIST_PORT_MAX=0
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export ERL_CRASH_DUMP=$d/log/erl_crash.dump
}
rabbitctl() { ( rabbit_env; cd "$DIR/rabbitmq"; exec "$RABBIT_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@" 9>&- ); }
amqp_url() { echo "amqp://guest:guest@$HOST:$(cat "$DIR/rabbitmq/port")/"; }
amqp_login() { timeout 10 "$PYTHON" "$SCRIPT_DIR/amqp_probe.py" login "$(amqp_url)"; }
running_rabbitmq() { pid_of "$DIR/rabbitmq/pid" "$DIR/rabbitmq" >/dev/null; }
ready_rabbitmq() { amqp_login; }
prepare_rabbitmq() {
  local d=$DIR/rabbitmq
  mkdir -p "$d"
  # the node name carries the port, and its database is named after the node
  alloc_ports "$d" 3 port dist_port epmd_port
  [ $PORTS_CHANGED -eq 0 ] || rm -rf "$d/mnesia"
}
start_rabbitmq() {
  local d=$DIR/rabbitmq port; port=$(cat "$d/port")
  mkdir -p "$d/home" "$d/mnesia" "$d/log"
  cat >"$d/rabbitmq.conf" <<EOF
listeners.tcp.1 = $HOST:$port
loopback_users = none
default_user = guest
default_pass = guest
default_vhost = /
default_permissions.configure = .*
default_permissions.read = .*
default_permissions.write = .*
log.console = false
log.file = $d/log/rabbit.log
log.file.level = info
disk_free_limit.absolute = 50MB
EOF
  echo '[].' >"$d/enabled_plugins"   # no management UI, no extra listeners
  echo '[].' >"$d/advanced.config"
  : >"$d/rabbitmq-env.conf"
  (
    rabbit_env
    # our own port mapper, started first so the node does not spawn a
    # detached one we could not account for
    if ! pid_of "$d/epmd.pid" "$d" >/dev/null; then
      launch "$d" "$d/epmd.pid" "$d/epmd.log" epmd -port "$ERL_EPMD_PORT" -address $HOST || exit 1
      for _ in $(seq 50); do port_open "$ERL_EPMD_PORT" && break; sleep 0.1; done
    fi
    launch "$d" "$d/pid" "$d/rabbitmq.log" "$RABBIT_BIN/rabbitmq-server"
  ) || return 1
  wait_ready rabbitmq "$d/pid" "$d" "$d/log/rabbit.log" amqp_login || { tail -n 20 "$d/rabbitmq.log" >&2; return 1; }
}
stop_rabbitmq() {
  local d=$DIR/rabbitmq pid
  # OTP handles SIGTERM as an orderly shutdown; much quicker than the CLI
  if pid=$(pid_of "$d/pid" "$d"); then terminate "$pid" 30; fi
  if pid=$(pid_of "$d/epmd.pid" "$d"); then terminate "$pid" 5; fi
}

# ---------------------------------------------------------------- postgres

# PostgreSQL refuses to run as root, so its folder belongs to postgres.
as_postgres() { su postgres -s /bin/sh -c "$1" 9>&-; }
pg_ready() { timeout 5 pg_isready -q -h $HOST -p "$1" -U postgres -d postgres; }
pg_pid() { pid_of "$DIR/postgres/data/postmaster.pid" "$DIR/postgres"; }
running_postgres() { pg_pid >/dev/null; }
ready_postgres() { pg_ready "$(cat "$DIR/postgres/port")"; }
prepare_postgres() { mkdir -p "$DIR/postgres"; alloc_ports "$DIR/postgres" 1 port; }
start_postgres() {
  local d=$DIR/postgres port sockdir; port=$(cat "$d/port")
  [ -x "$PG_BIN/initdb" ] || { say "servers.sh: postgres: no initdb found (PG_BIN=$PG_BIN)"; return 1; }
  chmod 755 "$DIR"
  chown postgres:postgres "$d"
  # A checkout in a private folder (mktemp -d makes them 0700): let the
  # postgres user pass through the parents, without listing them.
  local up=$DIR
  while ! as_postgres "test -w '$d'" && [ "$up" != / ]; do
    chmod o+x "$up" 2>/dev/null || true
    up=$(dirname "$up")
  done
  as_postgres "test -w '$d'" || { say "servers.sh: postgres: user postgres cannot write $d (check the permissions of its parents)"; return 1; }
  if [ ! -s "$d/data/PG_VERSION" ]; then
    rm -rf "$d/data"
    if ! as_postgres "'$PG_BIN/initdb' -D '$d/data' -A trust -U postgres -E UTF8 --locale=C --no-sync" >"$d/initdb.log" 2>&1; then
      fail_log postgres "initdb failed" "$d/initdb.log"; return 1
    fi
  fi
  # unix socket paths are limited to ~107 bytes; deep folders use /tmp
  sockdir=$d
  [ ${#sockdir} -le 90 ] || sockdir=/tmp
  # durability is not what these instances are for
  # many suites create and drop whole project schemas at once: a larger lock
  # table keeps them from running out of shared memory
  local opts="-p $port -c listen_addresses=$HOST -c unix_socket_directories='$sockdir' -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_locks_per_transaction=512"
  rm -f "$d/data/postmaster.pid"   # pg_pid said it is not ours or not alive
  if ! as_postgres "cd '$d' && '$PG_BIN/pg_ctl' -D '$d/data' -l '$d/postgres.log' -o \"$opts\" -w -t $TIMEOUT start" >"$d/pg_ctl.log" 2>&1; then
    fail_log postgres "did not start" "$d/pg_ctl.log" "$d/postgres.log"; return 1
  fi
  wait_ready postgres "$d/data/postmaster.pid" "$d" "$d/postgres.log" pg_ready "$port"
}
stop_postgres() {
  local d=$DIR/postgres pid
  pid=$(pg_pid) || return 0
  as_postgres "'$PG_BIN/pg_ctl' -D '$d/data' -m fast -w -t 20 stop" >>"$d/pg_ctl.log" 2>&1 || true
  terminate "$pid" 10
}

# ----------------------------------------------------------------- mariadb

mysql_cmd() { timeout 10 mariadb --no-defaults --protocol=TCP -h $HOST -P "$1" -u root "${@:2}"; }
mysql_ready() { mysql_cmd "$1" -N -e 'select 1' | grep -qx 1; }
running_mariadb() { pid_of "$DIR/mariadb/pid" "$DIR/mariadb" >/dev/null; }
ready_mariadb() { mysql_ready "$(cat "$DIR/mariadb/port")"; }
prepare_mariadb() { mkdir -p "$DIR/mariadb"; alloc_ports "$DIR/mariadb" 1 port; }
start_mariadb() {
  local d=$DIR/mariadb port sock; port=$(cat "$d/port")
  mkdir -p "$d/tmp"
  if [ ! -d "$d/data/mysql" ]; then
    rm -rf "$d/data"
    if ! mariadb-install-db --no-defaults --datadir="$d/data" --user=root \
         --auth-root-authentication-method=normal --skip-test-db >"$d/install.log" 2>&1; then
      fail_log mariadb "install-db failed" "$d/install.log"; return 1
    fi
  fi
  sock=$d/sock
  [ ${#sock} -le 100 ] || sock=/tmp/nb-mariadb-$port.sock   # too long for a unix socket
  launch "$d" "$d/pid" "$d/mariadb.log" mariadbd --no-defaults --datadir="$d/data" --user=root \
    --port="$port" --bind-address=$HOST --socket="$sock" --pid-file="$d/data/mariadbd.pid" \
    --log-error="$d/mariadb.log" --tmpdir="$d/tmp" --skip-name-resolve --skip-log-bin \
    --innodb-flush-log-at-trx-commit=2 --innodb-buffer-pool-size=128M --innodb-use-native-aio=0 \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci
  wait_ready mariadb "$d/pid" "$d" "$d/mariadb.log" mysql_ready "$port" || return 1
  # root over TCP from 127.0.0.1 with an empty password is what the tests use
  mysql_cmd "$port" -e "SET PASSWORD FOR 'root'@'localhost' = PASSWORD('')" >/dev/null 2>&1 || true
}
stop_mariadb() { local pid; pid=$(pid_of "$DIR/mariadb/pid" "$DIR/mariadb") && terminate "$pid" 30 || true; }

# ---------------------------------------------------------------- influxdb

influx_ping() { [ "$(timeout 3 curl -s -o /dev/null -w '%{http_code}' "http://$HOST:$1/ping")" = 204 ]; }
running_influxdb() { pid_of "$DIR/influxdb/pid" "$DIR/influxdb" >/dev/null; }
ready_influxdb() { influx_ping "$(cat "$DIR/influxdb/port")"; }
prepare_influxdb() { mkdir -p "$DIR/influxdb"; alloc_ports "$DIR/influxdb" 3 port rpc_port udp_port; }
start_influxdb() {
  local d=$DIR/influxdb port rpc udp; port=$(cat "$d/port"); rpc=$(cat "$d/rpc_port"); udp=$(cat "$d/udp_port")
  cat >"$d/influxdb.conf" <<EOF
reporting-disabled = true
bind-address = "$HOST:$rpc"

[meta]
  dir = "$d/meta"

[data]
  dir = "$d/data"
  wal-dir = "$d/wal"
  query-log-enabled = false

[monitor]
  store-enabled = false

[http]
  enabled = true
  bind-address = "$HOST:$port"
  log-enabled = false
  pprof-enabled = false

[[udp]]
  enabled = true
  bind-address = "$HOST:$udp"
  database = "udp"
  precision = "ms"

[continuous_queries]
  log-enabled = false
EOF
  launch "$d" "$d/pid" "$d/influxd.log" influxd run -config "$d/influxdb.conf"
  wait_ready influxdb "$d/pid" "$d" "$d/influxd.log" influx_ping "$port"
}
stop_influxdb() { local pid; pid=$(pid_of "$DIR/influxdb/pid" "$DIR/influxdb") && terminate "$pid" 15 || true; }

# --------------------------------------------------------------- commands

env_lines() {
  echo "export NB_SERVERS_DIR='$DIR'"
  if running_redis; then echo "export NB_REDIS_ADDR=$HOST:$(cat "$DIR/redis/port")"; fi
  if running_redis-cluster; then
    local addrs=() p
    for p in $(cluster_ports); do addrs+=("$HOST:$p"); done
    echo "export NB_REDIS_CLUSTER_ADDRS=$(IFS=,; echo "${addrs[*]}")"
  fi
  if running_etcd; then echo "export NB_ETCD_ENDPOINT=$HOST:$(cat "$DIR/etcd/port")"; fi
  if running_mosquitto; then echo "export NB_MQTT_ADDR=tcp://$HOST:$(cat "$DIR/mosquitto/port")"; fi
  if running_rabbitmq; then echo "export NB_AMQP_URL=$(amqp_url)"; fi
  if running_postgres; then
    local p; p=$(cat "$DIR/postgres/port")
    echo "export NB_PG_DSN='host=$HOST port=$p user=postgres dbname=postgres'"
    echo "export NB_PG_HOST=$HOST"
    echo "export NB_PG_PORT=$p"
    echo "export NB_PG_USER=postgres"
  fi
  if running_mariadb; then
    echo "export NB_MYSQL_HOST=$HOST"
    echo "export NB_MYSQL_PORT=$(cat "$DIR/mariadb/port")"
    echo "export NB_MYSQL_USER=root"
    echo "export NB_MYSQL_PASSWORD="
  fi
  if running_influxdb; then
    echo "export NB_INFLUX_URL=http://$HOST:$(cat "$DIR/influxdb/port")"
    if [ -s "$DIR/influxdb/udp_port" ]; then echo "export NB_INFLUX_UDP_ADDR=$HOST:$(cat "$DIR/influxdb/udp_port")"; fi
  fi
}

write_env() { env_lines >"$DIR/env.sh.tmp" && mv "$DIR/env.sh.tmp" "$DIR/env.sh"; }

# One `start`/`stop` at a time per folder. Servers never inherit the lock fd
# (launch closes it), or the lock would outlive this script.
lock() {
  exec 9>"$DIR/.lock"
  flock -w 300 9 || die "another servers.sh holds $DIR/.lock"
}

# Fills NAMES with the given server names, or all of them; unknown names are
# fatal. Runs in the calling shell so that `die` really ends the script.
names_or_all() {
  local n
  NAMES=()
  if [ $# -eq 0 ]; then NAMES=("${ALL_SERVERS[@]}"); return; fi
  for n in "$@"; do known "$n" || die "unknown server '$n' (known: ${ALL_SERVERS[*]})"; NAMES+=("$n"); done
}

cmd_start() {
  local names; names_or_all "$@"; names=("${NAMES[@]}")
  lock
  local t0 n todo=()
  t0=$(now)
  CLAIMED=
  # ports of servers that stay up are off limits for the others
  for n in "${ALL_SERVERS[@]}"; do
    if [ -s "$DIR/$n/ports" ] && "running_$n"; then CLAIMED+=" $(cat "$DIR/$n/ports")"; fi
  done
  for n in "${names[@]}"; do
    if [ "$n" = redis-cluster ] && "running_$n" && ! cluster_settles; then
      # a run killed half-way through moving a slot: start a sound one
      say "servers.sh: redis-cluster is not sound; starting a fresh one"
      stop_redis-cluster
      rm -rf "$DIR/redis-cluster"/node*
    fi
    if "running_$n"; then
      todo+=("reuse:$n")
    else
      "prepare_$n"
      todo+=("start:$n")
    fi
  done
  # bring them up in parallel; each reports into its own file
  local item pids=() out
  for item in "${todo[@]}"; do
    n=${item#*:}; out=$DIR/$n/start.out
    (
      t=$(now)
      if [ "${item%%:*}" = reuse ]; then
        # alive already; it may still be on its way up, so give it the usual time
        deadline=$((SECONDS + TIMEOUT))
        until "ready_$n" >/dev/null 2>&1; do
          [ $SECONDS -lt $deadline ] || { echo "$n: running but not answering after ${TIMEOUT}s; try 'servers.sh stop $n'"; exit 1; }
          sleep 0.5
        done
        echo "$n: already running, reused ($(elapsed "$t") s)"; exit 0
      fi
      if "start_$n"; then echo "$n: started ($(elapsed "$t") s)"; else echo "$n: FAILED after $(elapsed "$t") s"; exit 1; fi
    ) >"$out" 2>&1 &
    pids+=("$!")
  done
  local i rc=0
  for i in "${!pids[@]}"; do
    n=${todo[$i]#*:}
    wait "${pids[$i]}" || rc=1
    cat "$DIR/$n/start.out" >&2
  done
  write_env
  say "servers: ${#names[@]} server(s) handled in $(elapsed "$t0") s; env in $DIR/env.sh"
  [ $rc -eq 0 ] || die "some servers failed to start (see above)"
}

cmd_stop() {
  local names n pids=(); names_or_all "$@"; names=("${NAMES[@]}")
  lock
  for n in "${names[@]}"; do
    [ -d "$DIR/$n" ] || continue
    ( "stop_$n"; kill_strays "$DIR/$n" ) &
    pids+=("$!")
  done
  for n in "${pids[@]}"; do wait "$n" || true; done
  # with no names, anything else still running out of our folder goes too
  [ $# -gt 0 ] || kill_strays "$DIR"
  write_env
  say "servers: stopped ${names[*]}"
}

cmd_status() {
  local names n rc=0 state; names_or_all "$@"; names=("${NAMES[@]}")
  for n in "${names[@]}"; do
    if "running_$n" 2>/dev/null; then
      if "ready_$n" >/dev/null 2>&1; then state="running"; else state="running, NOT answering"; rc=1; fi
      printf '%-14s %-24s port %s\n' "$n" "$state" "$(tr '\n' ' ' <"$DIR/$n/port")"
    else
      printf '%-14s %s\n' "$n" "stopped"; rc=1
    fi
  done
  return $rc
}

case "${1:-}" in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  status) shift; cmd_status "$@" ;;
  env) env_lines ;;
  rabbitmqctl) shift; [ -s "$DIR/rabbitmq/port" ] || die "rabbitmq was never started in $DIR"; rabbitctl "$@" ;;
  clean) cmd_stop; rm -rf "$DIR" ;;
  *) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
