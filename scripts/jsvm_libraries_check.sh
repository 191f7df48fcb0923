#!/usr/bin/env bash
# The script libraries committed in jsvm/third_party/packages must be what
# jsvm/libraries builds from its lock: `npm ci && npm run build` in a fresh
# copy, then no difference. A rebuild needs npm and the registry, so it runs
# only when the sources or the outputs are not those recorded in
# jsvm/libraries/verified.sha256 (the state the last rebuild matched).
#   --record  rebuild, compare, and on a match record the state (after a
#             change to the packages, so that the check skips it from then on)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# The state lists the outputs in one order whatever the locale.
export LC_ALL=C
src=jsvm/libraries
out=jsvm/third_party/packages
recorded=$src/verified.sha256
record=false
case "${1:-}" in
  "") ;;
  --record) record=true ;;
  *) echo "usage: $0 [--record]" >&2; exit 2 ;;
esac

state() { sha256sum "$src/package.json" "$src/package-lock.json" "$src/build.js" "$out"/*; }

if ! $record && [ -f "$recorded" ] && [ "$(state)" = "$(cat "$recorded")" ]; then
  echo "jsvm libraries: as recorded, no rebuild"
  exit 0
fi
if ! $record; then
  echo "jsvm libraries: sources or outputs differ from $recorded; rebuilding from the lock"
  diff <(cat "$recorded" 2>/dev/null) <(state) | sed -n 's/^> [0-9a-f]* *//p' | sed 's/^/  changed: /' || true
fi
for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "jsvm libraries: $tool is needed to rebuild them" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$src/package.json" "$src/package-lock.json" "$src/build.js" "$tmp/"
(cd "$tmp" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && npm run build --silent -- "$tmp/out" >/dev/null)
if ! diff -r "$tmp/out" "$out" >"$tmp/diff"; then
  echo "jsvm libraries: $out is not what $src builds from its lock:" >&2
  grep -E '^(Only in|diff )' "$tmp/diff" | sed 's/^/  /' >&2 || true
  echo "  rebuild with: (cd $src && npm ci && npm run build)" >&2
  exit 1
fi
if $record; then
  state >"$recorded"
  echo "jsvm libraries: the rebuild matches; recorded in $recorded"
  exit 0
fi
echo "jsvm libraries: the rebuild matches, but $recorded does not hold this state;" >&2
echo "  record it with: bash $0 --record" >&2
exit 1
