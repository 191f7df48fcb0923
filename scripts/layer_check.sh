#!/usr/bin/env bash
# The layers as the build cannot see them yet: handlers (api) and logic (bll)
# reach the store and Redis only through data access (model). A handler or
# logic file that includes a store or Redis header fails this check, unless
# it is on the allow-list below: the files that still do today. The list only
# shrinks: a listed file that no longer includes such a header is reported,
# so that its line goes with the fix.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Store, Redis and Redis cache headers, except the query option (a value the
# layers pass on).
forbidden='#include "service/(reldb|redisdb|cache)/[a-z_/]+\.h"'
allowed_value='#include "service/reldb/query_option\.h"'

allow=(
  internal/app/bll/b_api_permission.h
  internal/app/bll/b_auth.h
  internal/app/bll/b_auth_share.cpp
  internal/app/bll/b_dept.cpp
  internal/app/bll/b_dept_walk.h
  internal/app/bll/b_interfaces.h
  internal/app/bll/b_interfaces_write.cpp
  internal/app/bll/b_role.cpp
  internal/app/bll/b_role.h
  internal/app/bll/b_setting.cpp
  internal/app/bll/b_system_variable.cpp
  internal/app/bll/b_table_data_context.cpp
  internal/app/bll/b_table_data_scope.cpp
  internal/app/bll/b_table_schema.cpp
  internal/app/bll/b_table_schema.h
  internal/app/bll/b_user.cpp
  internal/app/bll/b_user.h
  internal/app/bll/b_user_update.cpp
  internal/app/bll/b_wechat.cpp
  internal/app/bll/b_wechat.h
)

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
    echo "layer check: $f no longer includes store or Redis headers: remove it from the allow-list in $0"
  fi
done
for f in "${allow[@]}"; do
  [[ -e "$f" ]] || echo "layer check: $f is gone: remove it from the allow-list in $0"
done
exit $fail
