#!/usr/bin/env bash
# Load test of the dashboard list: 5,000 dashboards of 100 creators in 20
# catalogs and 5 sites (each with its theme), bound to rows of 10 work
# tables, and 500 favourites (SQLite); wrk on GET /core/dashboard (name,
# user.name, catalog.name, site.theme, table.title, node.name, focus, 50 a
# page, the count) as the root user and as u2, whose role's view list names
# 500 of the dashboards; then the same reads (count, page, the page's users,
# work tables, bound rows, catalogs, sites, themes and the caller's marks)
# through the sqlite3 C API with prepared statements on as many threads as
# wrk uses. Prints the rates and ratios.
# Usage: bench/dashboard_list.sh [duration, default 10s] [connections, default 32]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
DURATION="${1:-10s}"
CONNS="${2:-32}"
THREADS="${NB_BENCH_THREADS:-4}"
DASHBOARDS=5000
CREATORS=100
CATALOGS=20
SITES=5
TABLES=10
FAVOURITES=500
VIEWABLE=500
PROJECT=default
NARROWED=u2

. "$ROOT/bench/core_server.sh"
bench_build core dashboard_list_bench
HELPER="$BUILD/bench/dashboard_list_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core
# a stale context of an earlier run on the same Redis would be read first
redis-cli -h "${NB_REDIS_ADDR%%:*}" -p "${NB_REDIS_ADDR##*:}" del "$PROJECT:loginInfo" >/dev/null 2>&1 || true
bench_auth "$HELPER"
# the work tables the dashboards are bound to; the seed fills their rows
for t in $(seq 0 $((TABLES - 1))); do
  bench_define '{"id":"t'"$t"'","title":"table '"$t"'","schema":{"properties":{"name":{"type":"string"}}}}'
done
"$HELPER" seed "$WHERE" "$PROJECT" "$DASHBOARDS" "$CREATORS" "$CATALOGS" "$SITES" "$TABLES" "$FAVOURITES" \
  "$NARROWED" "$VIEWABLE"

# "node" names no column: the bound row's id comes with "tableData", without
# which the core reads no bound rows at all
QUERY='{"limit":50,"withCount":true,"project":{"name":1,"user.name":1,"catalog.name":1,"site.theme":1,"table.title":1,"tableData":1,"node.name":1,"focus":1}}'
URL="http://127.0.0.1:$CORE_PORT/core/dashboard?query=$(bench_quote "$QUERY")"

declare -A CORE DIRECT
for WHO in root u2; do
  if [ "$WHO" = root ]; then
    bench_auth "$HELPER"
    EXPECTED="$DASHBOARDS"
    VIEW=()
  else
    TOKEN="$("$HELPER" token "$NB_REDIS_ADDR" "$KEY" "$PROJECT" "$NARROWED")"
    H=(-H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" -H "Content-Type: application/json")
    EXPECTED="$VIEWABLE"
    VIEW=("$VIEWABLE")
  fi
  curl -sf -D "$TMP/head" -o "$TMP/page" "${H[@]}" "$URL" ||
    { echo "the $WHO list was refused" >&2; cat "$TMP/page" "$TMP/server.log" >&2; exit 1; }
  COUNT="$(awk -F': ' 'tolower($1)=="count" {print $2}' "$TMP/head" | tr -d '\r')"
  [ "$COUNT" = "$EXPECTED" ] ||
    { echo "the $WHO list counts '${COUNT}', expected $EXPECTED" >&2; head -c 2000 "$TMP/page" >&2; exit 1; }
  # every page member carries what the projection asks for
  python3 - "$TMP/page" "$WHO" <<'EOF' || { head -c 2000 "$TMP/page" >&2; echo >&2; exit 1; }
import json, sys
body = json.load(open(sys.argv[1]))
page = body if isinstance(body, list) else body.get("data", body)
assert isinstance(page, list) and len(page) == 50, f"{sys.argv[2]}: a page of {len(page) if isinstance(page, list) else '?'}"
def has(d, path):
    for k in path.split("."):
        if not isinstance(d, dict) or k not in d: return False
        d = d[k]
    return d not in (None, "", {})
for p in ("name", "user.name", "catalog.name", "site.theme", "table.title", "tableData.name"):
    missing = [d.get("id") for d in page if not has(d, p)]
    assert not missing, f"{sys.argv[2]}: {p} missing on {len(missing)} dashboards, e.g. {missing[:3]}"
assert all("focus" in d for d in page), f"{sys.argv[2]}: focus missing"
print(f"{sys.argv[2]}: {sum(1 for d in page if d['focus'])} of the page marked", file=sys.stderr)
EOF
  echo "dashboards the $WHO user sees: $COUNT" >&2
  echo "== core GET /core/dashboard as $WHO, $CONNS connections, $THREADS threads, $DURATION" >&2
  bench_wrk "$URL"
  if grep -q "Non-2xx" <<<"$WRK_OUT"; then echo "refused requests in the $WHO run" >&2; exit 1; fi
  CORE[$WHO]="$CORE_RATE"
  echo "== direct reads as $WHO, prepared, $THREADS threads" >&2
  CALLER="$([ "$WHO" = root ] && echo benchroot || echo "$NARROWED")"
  read -r RATE DIRECT_READ < <("$HELPER" direct "$WHERE" "$THREADS" "$SECONDS_RUN" "$DASHBOARDS" "$TABLES" "$CALLER" "${VIEW[@]}")
  # the core's page was checked above to hold 50 dashboards of COUNT
  bench_same "dashboards of the $WHO page, dashboards counted" "50 $COUNT" "$DIRECT_READ"
  DIRECT[$WHO]="$RATE"
done

for WHO in root u2; do
  echo "$WHO core:   ${CORE[$WHO]} req/s"
  echo "$WHO direct: ${DIRECT[$WHO]} pages/s"
  echo "$WHO ratio core/direct: $(bench_ratio "${CORE[$WHO]}" "${DIRECT[$WHO]}")"
done
echo "u2/root core: $(bench_ratio "${CORE[u2]}" "${CORE[root]}")"
echo "targets: root core/direct >= 0.3, u2/root core >= 0.5"
