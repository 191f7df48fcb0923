#!/usr/bin/env bash
# Throughput of the backup download: a backup folder of 2 GiB (2,000 files
# of 1 MiB, every other one random, the others text) streamed by the real
# `core` on SQLite as a zip without and with a password (curl to /dev/null);
# in the same run `zip -r -q -` of the same folder to /dev/null. Prints MB/s
# of the folder's bytes, the ratios and how far the core's resident memory
# grew during each download. Targets: plain at least 0.7 of zip, encrypted
# at least 0.5, growth at most 64 MiB.
# Usage: bench/backup_download.sh [files, default 2000] [MiB per file, default 1]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
FILES="${1:-2000}"
MIB="${2:-1}"
PROJECT=default
ID=b0000000000000000000bench

command -v zip >/dev/null || { echo "missing zip" >&2; exit 1; }
. "$ROOT/bench/core_server.sh"
# the package benchmark's helper makes the token
bench_build core package_export_bench
HELPER="$BUILD/bench/package_export_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core "Backup=$TMP/backups" "FileServer=$TMP/files"
bench_auth "$HELPER"

FOLDER="$TMP/backups/$PROJECT/$ID"
python3 - "$FOLDER" "$FILES" "$MIB" <<'PY'
import os, sys
folder, files, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mib << 20
line = b"id,name,value,updated 2026-12-17T07:00:00+08:00 the quick brown fox jumps over the lazy dog\n"
text = (line * (size // len(line) + 1))[:size]
for i in range(files):
    sub = os.path.join(folder, "mongo" if i % 10 == 0 else "fileServer/d%03d" % (i // 100))
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%05d.%s" % (i, "bin" if i % 2 else "txt")), "wb") as f:
        f.write(os.urandom(size) if i % 2 else text)
PY
INPUT_MB=$((FILES * MIB))

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
# Runs the command while sampling the core's memory; sets RATE (MB/s) and GROWTH (MiB).
measure() {
  local before peak start end sampler
  before="$(rss_kib)"
  ( peak="$before"; while kill -0 "$SERVER_PID" 2>/dev/null; do r="$(rss_kib)"; [ "$r" -gt "$peak" ] && peak="$r" && echo "$peak" >"$TMP/peak"; sleep 0.05; done ) &
  sampler=$!
  echo "$before" >"$TMP/peak"
  start="$(date +%s.%N)"
  "$@"
  end="$(date +%s.%N)"
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  peak="$(cat "$TMP/peak")"
  RATE="$(python3 -c "print(f'{$INPUT_MB / ($end - $start):.1f}')")"
  GROWTH="$(python3 -c "print(f'{($peak - $before) / 1024:.1f}')")"
}
download() {  # password ("" for none)
  local size
  size="$(curl -sf "${H[@]}" "http://127.0.0.1:$CORE_PORT/core/backup/download/$ID" ${1:+-H "X-Backup-Password: $1"} \
    -o /dev/null -w '%{size_download}')" || { echo "download refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
  [ "$size" -gt $((INPUT_MB << 19)) ] || { echo "the download is too small: $size bytes" >&2; exit 1; }
}
zip_folder() { (cd "$FOLDER" && zip -r -q - . >/dev/null); }

# "<files> <bytes>" of the folder an archive holds (its listing, no password
# needed; the download's own log.json at the top aside), and the folder
# has: each download and the zip carry every file of the folder
archived() {
  python3 -c 'import sys, zipfile
e = [i for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir() and i.filename != "log.json"]
print(len(e), sum(i.file_size for i in e))' "$1"
}
FOLDER_HOLDS="$FILES $(find "$FOLDER" -type f -printf '%s\n' | awk '{s += $1} END {print s}')"
for pw in "" pw; do
  curl -sf "${H[@]}" "http://127.0.0.1:$CORE_PORT/core/backup/download/$ID" ${pw:+-H "X-Backup-Password: $pw"} \
    -o "$TMP/check.zip" || { echo "download refused" >&2; cat "$TMP/server.log" >&2; exit 1; }
  bench_same "files and bytes of the download${pw:+ with a password} / the folder" "$(archived "$TMP/check.zip")" "$FOLDER_HOLDS"
done
(cd "$FOLDER" && zip -r -q "$TMP/check.zip.zip" .)
bench_same "files and bytes of the zip / the folder" "$(archived "$TMP/check.zip.zip")" "$FOLDER_HOLDS"
rm -f "$TMP/check.zip" "$TMP/check.zip.zip"

echo "== a folder of $FILES files of $MIB MiB ($INPUT_MB MB), downloaded plain, with a password, and zipped" >&2
measure download ""
PLAIN="$RATE" PLAIN_GROWTH="$GROWTH"
measure download pw
AES="$RATE" AES_GROWTH="$GROWTH"
measure zip_folder
ZIP="$RATE"

echo "plain:     $PLAIN MB/s   zip: $ZIP MB/s   ratio $(bench_ratio "$PLAIN" "$ZIP") (target >= 0.7)   RSS growth $PLAIN_GROWTH MiB (target <= 64)"
echo "encrypted: $AES MB/s   zip: $ZIP MB/s   ratio $(bench_ratio "$AES" "$ZIP") (target >= 0.5)   RSS growth $AES_GROWTH MiB (target <= 64)"
