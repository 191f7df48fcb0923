#!/usr/bin/env bash
# Load test of the chunked upload: a file (1 GiB by default) sent through
# "prepare" and "uploadChunk" in 4 MiB chunks by 8 parallel clients into a
# project library of the running core (SQLite); same run, the same chunks
# written at their offsets by 8 parallel `dd conv=notrunc`. Both read the
# chunks from the same source file (in the page cache after the first pass)
# and write below the same folder. Prints both rates in MB/s and their ratio
# (target >= 0.3).
# Usage: bench/media_chunks.sh [MiB, default 1024] [clients, default 8] [chunk MiB, default 4]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
MIB="${1:-1024}"
CLIENTS="${2:-8}"
CHUNK="${3:-4}"
PROJECT=default

. "$ROOT/bench/core_server.sh"
bench_build core media_chunks_bench
HELPER="$BUILD/bench/media_chunks_bench"

BENCH_SERVERS="redis etcd mosquitto influxdb"
bench_start_servers
bench_db sqlite ""
bench_start_core "FileServer=$TMP/files" "MediaLibraryPath=media" "UserFilesPath=userFiles" \
  "SystemDefaultMediaLibrary=builtin"
bench_auth "$HELPER"

SRC="$TMP/source.bin"
head -c "$((MIB << 20))" /dev/urandom >"$SRC"
cat "$SRC" >/dev/null  # into the page cache for both sides
mkdir -p "$TMP/files/media/$PROJECT/big" "$TMP/dd"
CHUNKS=$(((MIB + CHUNK - 1) / CHUNK))

echo "== core: $MIB MiB in $CHUNKS chunks of $CHUNK MiB, $CLIENTS clients" >&2
CORE_RATE="$("$HELPER" run "$CORE_PORT" "$TOKEN" "$PROJECT" "$SRC" big "$CLIENTS" "$CHUNK")" ||
  { echo "the upload failed" >&2; tail -20 "$TMP/server.log" >&2; exit 1; }
cmp -s "$SRC" "$TMP/files/media/$PROJECT/big/big.bin" || { echo "the uploaded file differs" >&2; exit 1; }
rm -f "$TMP/files/media/$PROJECT/big/big.bin"

echo "== dd: the same chunks at their offsets, $CLIENTS in parallel" >&2
DST="$TMP/dd/big.bin"
start=$(date +%s.%N)
seq 0 $((CHUNKS - 1)) | xargs -P "$CLIENTS" -I{} \
  dd if="$SRC" of="$DST" bs="${CHUNK}M" skip={} seek={} count=1 conv=notrunc status=none
end=$(date +%s.%N)
cmp -s "$SRC" "$DST" || { echo "the dd copy differs" >&2; exit 1; }
DD_RATE="$(python3 -c "print(f'{$((MIB << 20)) / 1e6 / ($end - $start):.1f}')")"

echo "core: $CORE_RATE MB/s"
echo "dd:   $DD_RATE MB/s"
echo "ratio core/dd: $(bench_ratio "$CORE_RATE" "$DD_RATE")"
