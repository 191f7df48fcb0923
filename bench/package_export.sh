#!/usr/bin/env bash
# Throughput of the component export: 20 images of 2 MiB (every other one
# random) in the caller's media folder and one component naming them all;
# the real `core` on SQLite streams the package 20 times with password "pw"
# and 20 times without (curl to /dev/null, one after another); in the same
# run the helper writes the same entries to /dev/null through the zip
# writer and through bare zlib deflate (level 6). MB/s are of the images'
# bytes. Targets: HTTP at least 0.6 of the writer, the AES writer at least
# 0.7 of deflate.
# Usage: bench/package_export.sh [exports, default 20]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
EXPORTS="${1:-20}"
IMAGES=20
MIB=2
PROJECT=default
USER_ID=benchroot

. "$ROOT/bench/core_server.sh"
bench_build core package_export_bench
HELPER="$BUILD/bench/package_export_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core "FileServer=$TMP/files" "MediaLibraryPath=media" "UserFilesPath=users"
bench_auth "$HELPER"

MINE="$TMP/files/media/$PROJECT/users/$USER_ID"
DATA="$("$HELPER" seed "$MINE" "$IMAGES" "$MIB" "/rest/core/fileServer/media/$PROJECT/users/$USER_ID")"
INPUT_MB=$((IMAGES * MIB))

export_rate() {  # password ("" for none): MB/s over the exports
  local body
  body="$(python3 -c 'import json,sys; print(json.dumps({"data":sys.argv[1],"name":"bench","password":sys.argv[2]}))' "$DATA" "$1")"
  local start end size
  size="$(curl -sf "${H[@]}" -X POST "http://127.0.0.1:$CORE_PORT/core/component/export" -d "$body" -o "$TMP/one.zip" -w '%{size_download}')" ||
    { echo "export refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
  [ "$size" -gt $((INPUT_MB << 19)) ] || { echo "the export is too small: $size bytes" >&2; exit 1; }
  start="$(date +%s.%N)"
  for _ in $(seq "$EXPORTS"); do
    curl -sf "${H[@]}" -X POST "http://127.0.0.1:$CORE_PORT/core/component/export" -d "$body" -o /dev/null
  done
  end="$(date +%s.%N)"
  python3 -c "print(f'{$INPUT_MB * $EXPORTS / ($end - $start):.1f}')"
}

echo "== $EXPORTS exports of $IMAGES images of $MIB MiB, with and without a password" >&2
HTTP_AES="$(export_rate pw)"
HTTP_PLAIN="$(export_rate "")"
read -r W_AES W_PLAIN DEFLATE W_ENTRIES W_BYTES < <("$HELPER" direct "$MINE" "$EXPORTS")
# the export carries every image whole, as the writer's entries do: the
# images among the export's entries (by size; an AES entry keeps no CRC)
EXPORTED="$(python3 - "$TMP/one.zip" "$MINE/bench" <<'EOF'
import os, sys, zipfile
sizes = sorted(os.path.getsize(os.path.join(sys.argv[2], f)) for f in os.listdir(sys.argv[2]))
entries = [i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir()]
found = 0
for s in sizes:
    if s in entries:
        entries.remove(s)
        found += 1
print(found, sum(sizes) if found == len(sizes) else 0)
EOF
)"
bench_same "images and bytes of the export / the writer" "$EXPORTED" "$W_ENTRIES $W_BYTES"

echo "http  aes:   $HTTP_AES MB/s   writer aes:   $W_AES MB/s   ratio $(bench_ratio "$HTTP_AES" "$W_AES") (target >= 0.6)"
echo "http  plain: $HTTP_PLAIN MB/s   writer plain: $W_PLAIN MB/s   ratio $(bench_ratio "$HTTP_PLAIN" "$W_PLAIN") (target >= 0.6)"
echo "writer aes / deflate: $W_AES / $DEFLATE MB/s   ratio $(bench_ratio "$W_AES" "$DEFLATE") (target >= 0.7)"
