#!/usr/bin/env bash
# The layers where the build cannot see them: handlers (api), logic (bll) and
# gRPC providers reach the store and Redis only through data access (model).
# The logic and handler libraries refuse such an include at compile time
# (cmake/LayerGuard.cmake); this check also sees the providers, the headers no
# logic source includes, and the data-access door (m_store.h). A file that
# includes a store or Redis header fails, unless it is on the allow-list
# (scripts/layer_allow.txt): the files that still do today. The list only
# shrinks: a listed file that no longer includes such a header is reported,
# so that its line goes with the fix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Store, Redis and Redis cache headers, except the query option (a value the
# layers pass on) and the data gateway (an interface the logic implements for
# the read caches).
forbidden='#include "(service/(reldb|redisdb|cache)/[a-z_/]+|internal/app/model/model/m_store)\.h"'
allowed_value='#include "service/(reldb/query_option|cache/gateway)\.h"'

mapfile -t allow < <(grep -v '^#' scripts/layer_allow.txt)

fail=0
declare -A listed=()
for f in "${allow[@]}"; do listed[$f]=1; done

# Production sources of the handler and logic layers (tests may seed stores).
mapfile -t files < <(find internal/app/api internal/app/bll internal/app/grpc -name '*.h' -o -name '*.cpp' |
  grep -Ev '_test\.cpp$|_test_support\.h$|_for_test\.h$' | sort)
for f in "${files[@]}"; do
  hits=$(grep -E "$forbidden" "$f" | grep -Ev "$allowed_value" || true)
  if [[ -n "$hits" && -z "${listed[$f]:-}" ]]; then
    echo "layer check: $f reaches the store or Redis directly (go through data access):"
    echo "$hits" | sed 's/^/    /'
    fail=1
  fi
  if [[ -z "$hits" && -n "${listed[$f]:-}" ]]; then
    echo "layer check: $f no longer includes store or Redis headers: remove it from the allow-list in scripts/layer_allow.txt"
  fi
done
for f in "${allow[@]}"; do
  [[ -e "$f" ]] || echo "layer check: $f is gone: remove it from the allow-list in scripts/layer_allow.txt"
done

# A domain's detail/ headers are its own: only files of the domain's folder
# (internal/app/bll/rows/ for internal/app/bll/rows/detail/x.h) include them.
while IFS= read -r hit; do
  f="${hit%%:*}"
  inc="$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${hit#*:}")"
  owner="${inc%%/detail/*}/"
  if [[ "$f" != "$owner"* ]]; then
    echo "layer check: $f includes $inc, private to $owner"
    fail=1
  fi
done < <(git ls-files -co --exclude-standard -- '*.h' '*.cpp' | xargs grep -HE '#include "[^"]+/detail/[^"]+"' 2>/dev/null || true)
exit $fail
