#!/usr/bin/env bash
# Tests wait for other threads and processes by polling with a deadline
# (tests/support/eventually.h) or move an injected clock; they never sleep
# in real time. A test source that calls a sleep fails this check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

sleeps='(sleep_for|sleep_until)[[:space:]]*\(|(^|[^[:alnum:]_])(usleep|nanosleep|sleep)[[:space:]]*\('
# The one polling helper is the only place a test waits on the clock.
helper=tests/support/eventually.h

mapfile -t files < <(
  { find apiclient cmd errors internal json jsvm logger pkg service \
      \( -name '*_test.cpp' -o -name '*_for_test.h' -o -name '*test_util.h' -o -name '*_test_support.h' \) -type f
    find tests \( -name '*.cpp' -o -name '*.h' \) -type f; } 2>/dev/null | grep -v "^$helper\$" | sort)

fail=0
for f in "${files[@]}"; do
  hits=$(grep -nE "$sleeps" "$f" || true)
  if [[ -n "$hits" ]]; then
    echo "test wait check: $f sleeps in real time (poll with nb::tests::Eventually or move a clock):"
    echo "$hits" | sed 's/^/    /'
    fail=1
  fi
done
exit $fail
