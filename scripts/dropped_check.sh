#!/usr/bin/env bash
# A failure is returned, answered or logged where it is dropped
# (logger::Dropped); the build refuses a Result that is thrown away, and this
# check refuses the cast that would silence it: no `(void)` on a call in
# production code. A C library call of the global namespace (`(void)::fcntl`)
# has no Result and may be cast.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

cast='\(void\)[[:space:]]*([A-Za-z_][A-Za-z_0-9]*[[:space:]]*(::|\.|->|\(|<)|\*)'

mapfile -t files < <(find apiclient cmd errors internal json jsvm logger pkg service \
    \( -name '*.cpp' -o -name '*.h' \) -type f 2>/dev/null |
  grep -Ev '_test\.cpp$|_test_support\.h$|_for_test\.h$|test_?util\.h$' | sort)

fail=0
for f in "${files[@]}"; do
  hits=$(grep -nE "$cast" "$f" || true)
  if [[ -n "$hits" ]]; then
    echo "dropped check: $f casts a call's result away (return it, or log it with logger::Dropped):"
    echo "$hits" | sed 's/^/    /'
    fail=1
  fi
done
exit $fail
