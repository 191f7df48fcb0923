#!/usr/bin/env bash
# Hostile and careless loads against one running `core` on one store; each
# check prints "PASS|FAIL <check>: <figures>" (bench/hostile_probe.py):
#   every store: 8 parallel creates of one definition title (one stored), the
#     project ids "mysql", "sys", "public", "information_schema", "pg_x" and a
#     64-byte id (400, no store schema or table created);
#   mysql: two 10 MiB texts in one PATCH each (stored, or 400 naming the
#     member when the server's packet limit is smaller), a text of the packet
#     limit (400 naming the member), then 100 requests (200 each);
#   postgres: a 10 MiB text in one PATCH (answered within 1 s), 40 parallel
#     5 MiB writes (GET /core/time under 200 ms meanwhile);
#   sqlite: the same 40 parallel writes, 32 parallel anonymous 31 MiB logins
#     (413 each, resident +< 100 MiB), 1,100 partial headers with the request
#     timeout unset (normal requests served, the slow ones closed), 4,096
#     silent WebSocket sessions from one address (64 open, the rest refused,
#     the silent ones closed), tokens signed HS256 on the HS512 service,
#     without "exp" and of type "other" (401).
# Usage: bench/hostile_probe.sh [sqlite|postgres|mysql]
# With the test servers' addresses already in the environment (their env
# file sourced), those servers are used as they are.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DIALECT="${1:-sqlite}"
TABLE=pumps
PROJECT=default
PROBE="$ROOT/bench/hostile_probe.py"

. "$ROOT/bench/core_server.sh"
bench_build core rows_query_bench
TOKENS="$BUILD/bench/rows_query_bench"

if [ -z "${NB_REDIS_ADDR:-}" ]; then
  BENCH_SERVERS="redis etcd mosquitto influxdb"
  [ "$DIALECT" = postgres ] && BENCH_SERVERS="$BENCH_SERVERS postgres"
  [ "$DIALECT" = mysql ] && BENCH_SERVERS="$BENCH_SERVERS mariadb"
  bench_start_servers
fi
if [ "$DIALECT" = mysql ]; then
  PROJECT="probe$$"
  DB_ENV=("App.RelDB.DBType=mysql" "App.RelDB.MySQL.Host=$NB_MYSQL_HOST" "App.RelDB.MySQL.Port=$NB_MYSQL_PORT"
          "App.RelDB.MySQL.User=${NB_MYSQL_USER:-root}" "App.RelDB.MySQL.Password=${NB_MYSQL_PASSWORD:-}")
  my() { mysql -h "$NB_MYSQL_HOST" -P "$NB_MYSQL_PORT" -u "${NB_MYSQL_USER:-root}" ${NB_MYSQL_PASSWORD:+-p"$NB_MYSQL_PASSWORD"} -N -e "$1"; }
  STORE_NAMES() { my "SELECT table_schema, COUNT(*) FROM information_schema.tables GROUP BY table_schema ORDER BY 1"; }
else
  bench_db "$DIALECT" "probe$$"
  psqlq() { psql -h "$NB_PG_HOST" -p "$NB_PG_PORT" -U "${NB_PG_USER:-postgres}" -d postgres -At -c "$1"; }
  if [ "$DIALECT" = postgres ]; then
    STORE_NAMES() { psqlq "SELECT table_schema || ' ' || COUNT(*) FROM information_schema.tables GROUP BY table_schema ORDER BY 1"; }
  else
    STORE_NAMES() { ls "$TMP"; }
  fi
fi
bench_start_core
bench_auth "$TOKENS"
BASE="http://127.0.0.1:$CORE_PORT/core"
bench_define '{"id":"'$TABLE'","title":"probe","schema":{"properties":{"name":{"type":"string"},"note":{"type":"string"}}}}'
curl -sf "${H[@]}" -X POST "$BASE/t/$TABLE/d" -d '{"id":"r1","name":"pump","note":"small"}' >/dev/null \
  || { echo "create refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
py() { python3 "$PROBE" "$CORE_PORT" "$SERVER_PID" "$@"; }
echo "dialect $DIALECT, core $SERVER_PID, load: $(uptime | sed 's/.*load average: //')"

# a fresh text of $2 MiB (10) each time (letter $1), so the row's log holds the old and the new one
big_patch() {
  python3 -c "import sys; sys.stdout.write('{\"note\":\"' + sys.argv[1] * (int(sys.argv[2]) << 20) + '\"}')" \
    "${1:-x}" "${2:-10}" >"$TMP/big.json"
  read -r CODE TOOK <<<"$(curl -s -o "$TMP/reply" -w '%{http_code} %{time_total}' "${H[@]}" -X PATCH \
    "$BASE/t/$TABLE/d/r1" --data-binary @"$TMP/big.json")"
  REPLY="$(head -c 200 "$TMP/reply")"
}

case "$DIALECT" in
  mysql)
    # within the server's packet limit a text is stored, past the value limit
    # refused naming its member; either way the store's connections stay usable
    RESULT=PASS
    ANSWERS=""
    for letter in x y; do
      big_patch "$letter"
      ANSWERS="$ANSWERS 10 MiB: $CODE in ${TOOK}s ($REPLY);"
      { [ "$CODE" = 200 ] || { [ "$CODE" = 400 ] && grep -q note "$TMP/reply"; }; } || RESULT=FAIL
    done
    # past the packet limit: refused naming the member, before the store sees it
    big_patch z $(( $(my "SELECT @@max_allowed_packet") >> 20 ))
    ANSWERS="$ANSWERS packet-sized: $CODE in ${TOOK}s ($REPLY);"
    { [ "$CODE" = 400 ] && grep -q note "$TMP/reply"; } || RESULT=FAIL
    OK=0
    for _ in $(seq 100); do
      [ "$(curl -s -o /dev/null -w '%{http_code}' "${H[@]}" "$BASE/t/$TABLE/d/r1")" = 200 ] && OK=$((OK + 1))
    done
    [ "$OK" = 100 ] || RESULT=FAIL
    PACKET="$(my "SELECT @@max_allowed_packet")"
    echo "$RESULT large PATCHes on MariaDB (max_allowed_packet $PACKET):$ANSWERS next 100 requests: $OK answered 200"
    ;;
  postgres)
    big_patch
    RESULT=FAIL
    { [ "$CODE" = 200 ] && python3 -c "import sys; sys.exit(float('$TOOK') >= 1)"; } && RESULT=PASS
    [ "$CODE" = 400 ] && grep -q note "$TMP/reply" && RESULT=PASS
    echo "$RESULT 10 MiB text on PostgreSQL: $CODE in ${TOOK}s"
    py parallel "$TOKEN" "$PROJECT" "$TABLE" 40 5
    ;;
  sqlite)
    py parallel "$TOKEN" "$PROJECT" "$TABLE" 40 5
    py logins 32 $((31 << 10))
    py partial 1100
    py websockets 4096
    py tokens "$TOKEN" "$KEY" "$PROJECT" "/t/$TABLE/d/r1"
    ;;
esac

py titles "$TOKEN" "$PROJECT" 8
BEFORE="$(STORE_NAMES)"
py projects "$TOKEN" mysql sys public information_schema pg_x "$(printf 'a%.0s' $(seq 64))"
AFTER="$(STORE_NAMES)"
if [ "$BEFORE" = "$AFTER" ]; then
  echo "PASS refused projects created nothing in the store"
else
  echo "FAIL refused projects changed the store:"
  diff <(echo "$BEFORE") <(echo "$AFTER") || true
fi
