#!/usr/bin/env bash
# Tests wait for other threads and processes by polling with a deadline
# (tests/support/eventually.h) or move an injected clock; they never sleep
# in real time. A test source that calls a sleep, or a timed wait that must
# run out, fails this check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

sleeps='(sleep_for|sleep_until)[[:space:]]*\(|(^|[^[:alnum:]_])(usleep|nanosleep|sleep)[[:space:]]*\('
# The one polling helper is the only place a test waits on the clock.
helper=tests/support/eventually.h

mapfile -t files < <(
  { find apiclient cmd errors internal json jsvm logger pkg service \
      \( -name '*_test.cpp' -o -name '*_for_test.h' -o -name '*test_util.h' -o -name '*_test_support.h' \) -type f
    find tests \( -name '*.cpp' -o -name '*.h' \) -type f; } 2>/dev/null | grep -v "^$helper\$" | sort)

# A timed wait_for/wait_until that must run out proves that nothing happened
# by waiting real time: one expecting future_status::timeout (a zero
# duration only asks whether it is ready) or a failed wait (EXPECT_FALSE).
waits='wait_(for|until)[[:space:]]*\('
ranout='future_status::timeout|(EXPECT|ASSERT)_FALSE[[:space:]]*\(.*wait_(for|until)'
zero='wait_for[[:space:]]*\([[:space:]]*(0s|0ms|std::chrono::(seconds|milliseconds)[[:space:]]*\(0\))[[:space:]]*\)'

fail=0
for f in "${files[@]}"; do
  hits=$(grep -nE "$sleeps" "$f" || true)
  if [[ -n "$hits" ]]; then
    echo "test wait check: $f sleeps in real time (poll with nb::tests::Eventually or move a clock):"
    echo "$hits" | sed 's/^/    /'
    fail=1
  fi
  hits=$(grep -nE "$waits" "$f" | grep -E "$ranout" | grep -vE "$zero" || true)
  if [[ -n "$hits" ]]; then
    echo "test wait check: $f waits in real time for nothing to happen (move a clock, or wait for an event that shows it):"
    echo "$hits" | sed 's/^/    /'
    fail=1
  fi
done
exit $fail
