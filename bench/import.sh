#!/usr/bin/env bash
# The workbook import on SQLite against direct inserts (bench/import_bench.cpp):
# a 10,000-row workbook of five columns imported with replace-all "true" and
# "false", and the same rows and records inserted through the sqlite3 C API.
# Prints rows/s and the ratios (targets: "true" >= 0.1 of direct, "false" >= 0.01).
# Usage: bench/import.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${NB_BENCH_BUILD:-$ROOT/build-bench}"
if [ -z "${NB_BENCH_BUILD:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNB_SANITIZE=OFF \
    -DNB_BUILD_TESTS=OFF -DNB_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$BUILD" -j2 import_bench >/dev/null
"$BUILD/bench/import_bench"
