#!/usr/bin/env bash
# Load test of the narrowed row list: 10,000 rows in work table T with a
# department field; u1's department row chooses 2,000 of them; T's
# permission {"view":{"permissionLimit":["self","sameRole"]},
# "edit":{"permissionLimit":["self"]}}; 20 users share u1's role; 100
# creators. wrk on GET /core/t/T/d (kind = "b", flow > 50, sort -flow,
# limit 50, withCount) as u1 (logged in, so his context is cached) and, in
# the same run, as the root user, against the real `core` on SQLite. Prints
# both rates and their ratio (goal: narrowed at least half of root).
# Then the bulk-delete pass: two copies of a 10,000-row table under the
# edit rule ["self"], u1 the creator of 2,000 rows of each; DELETE
# .../d/many with {} as u1 on one copy and as root on the other. Prints both
# times and root's time over u1's (goal: at least 0.5).
# Usage: bench/rows_narrowed.sh [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
PROJECT=default
PASSWORD="bench-Pass-1"

. "$ROOT/bench/core_server.sh"
bench_build -j2 core rows_narrowed_bench
HELPER="$BUILD/bench/rows_narrowed_bench"

bench_start_servers
bench_db sqlite ""
bench_start_core
BASE="http://127.0.0.1:$CORE_PORT/core"

# a stale context of an earlier run on the same Redis would be read first
redis-cli -h "${NB_REDIS_ADDR%%:*}" -p "${NB_REDIS_ADDR##*:}" del "$PROJECT:loginInfo" >/dev/null 2>&1 || true

ROOT_TOKEN="$("$HELPER" token "$NB_REDIS_ADDR" "$KEY" "$PROJECT" benchroot)"
H=(-H "x-request-project: $PROJECT" -H "Content-Type: application/json")
define() {
  curl -sf "${H[@]}" -H "Authorization: Bearer $ROOT_TOKEN" -X POST "$BASE/t/schema" -d "$1" >/dev/null ||
    { echo "definition refused: $1" >&2; cat "$TMP/server.log" >&2; exit 1; }
}
define '{"id":"D","title":"部门","function":["dataAuth"],"schema":{"properties":{"name":{"type":"string"},
  "tableSetting":{"type":"array"},"tableDataSetting":{"type":"array"}}}}'
define '{"id":"T","title":"T","schema":{"properties":{"name":{"type":"string"},"flow":{"type":"number"},
  "kind":{"type":"string"},"unit":{"type":"array","relateTo":"D"},"creator":{"type":"object","relateTo":"User"}}},
  "permission":{"view":{"permissionLimit":["self","sameRole"]},"edit":{"permissionLimit":["self"]}}}'
"$HELPER" seed "$TMP/core.db" "$PROJECT" 10000 2000 20 100 "$PASSWORD"
# the bulk-delete pass's two copies, defined before u1's context is cached
for t in TD TR; do
  define '{"id":"'"$t"'","title":"'"$t"'","schema":{"properties":{"name":{"type":"string"},"flow":{"type":"number"},
    "creator":{"type":"object","relateTo":"User"}}},"permission":{"edit":{"permissionLimit":["self"]}}}'
  "$HELPER" copy "$TMP/core.db" "$PROJECT" "$t" 10000 2000
done

LOGIN="$(curl -sf "${H[@]}" -X POST "$BASE/auth/login" -d '{"username":"u1","password":"'"$PASSWORD"'"}')" ||
  { echo "login of u1 refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
U1_TOKEN="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["token"])' "$LOGIN")"

QUERY='{"filter":{"kind":"b","flow":{"$gt":50}},"sort":{"flow":-1},"limit":50,"withCount":true}'
URL="$BASE/t/T/d?query=$(bench_quote "$QUERY")"
count_of() { curl -sf -D - -o /dev/null "${H[@]}" -H "Authorization: $1" "$URL" | awk -F': ' 'tolower($1)=="count" {print $2}' | tr -d '\r'; }
echo "rows answered: root $(count_of "Bearer $ROOT_TOKEN"), u1 $(count_of "$U1_TOKEN")" >&2

rate() {
  local out
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "${H[@]}" -H "Authorization: $1" "$URL")"
  echo "$out" >&2
  echo "$out" | awk '/Requests\/sec/ {print $2}'
}
echo "== narrowed (u1), $CONNS connections, $THREADS threads, $DURATION" >&2
NARROWED="$(rate "$U1_TOKEN")"
echo "== root, $CONNS connections, $THREADS threads, $DURATION" >&2
ROOTRATE="$(rate "Bearer $ROOT_TOKEN")"

echo "narrowed: $NARROWED req/s"
echo "root:     $ROOTRATE req/s"
echo "ratio narrowed/root: $(bench_ratio "$NARROWED" "$ROOTRATE")"

# ---- bulk delete: u1 (narrowed to his 2,000 rows) vs root, on copies ----
ALL="$(python3 -c 'import urllib.parse; print(urllib.parse.quote("{}"))')"
delete_time() {
  local out
  out="$(curl -sf -o "$TMP/delete.out" -w '%{time_total}' "${H[@]}" -H "Authorization: $1" -X DELETE \
    "$BASE/t/$2/d/many?query=$ALL")" || { echo "bulk delete of $2 failed" >&2; cat "$TMP/server.log" >&2; exit 1; }
  echo "$2: $(cat "$TMP/delete.out")" >&2
  echo "$out"
}
U1_DELETE="$(delete_time "$U1_TOKEN" TD)"
ROOT_DELETE="$(delete_time "Bearer $ROOT_TOKEN" TR)"
echo "bulk delete, narrowed (u1, 2,000 of 10,000 rows): ${U1_DELETE} s"
echo "bulk delete, root (all 10,000 rows):              ${ROOT_DELETE} s"
echo "ratio root/narrowed time: $(bench_ratio "$ROOT_DELETE" "$U1_DELETE")"
