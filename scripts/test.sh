#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan, starts the
# servers the tests need on loopback, runs every test, and stops the servers.
set -euo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
cd "$REPO"

bash scripts/install-deps.sh
# The committed script libraries are what their lock builds (a rebuild only
# when they or their sources changed since the last one that matched).
bash scripts/jsvm_libraries_check.sh

BUILD=${NB_BUILD_DIR:-$REPO/build}
# Compiler cache hits across checkouts in other folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$REPO}
JOBS=${NB_JOBS:-$(nproc)}
# Libraries and test programs in unity batches of NB_UNITY_BATCH and
# NB_TEST_UNITY_BATCH sources (0: file by file); NB_FAST_BUILD=ON adds
# precompiled headers.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNB_SANITIZE=ON -DNB_FAST_BUILD="${NB_FAST_BUILD:-OFF}" \
  -DNB_UNITY_BATCH="${NB_UNITY_BATCH:-8}" -DNB_TEST_UNITY_BATCH="${NB_TEST_UNITY_BATCH:-8}" >/dev/null
ninja -C "$BUILD" -j "$JOBS"

export NB_SERVERS_DIR=${NB_SERVERS_DIR:-$BUILD/servers}
cleanup() { bash scripts/servers.sh stop >/dev/null 2>&1 || true; }
trap cleanup EXIT
bash scripts/servers.sh start
eval "$(bash scripts/servers.sh env)"

# A fresh build has no record of how long each test ran; the one kept in
# tests/ lets ctest start the longest first instead of finding them last.
costs="$BUILD/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/ctest_costs.txt "$costs"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A test waits on its servers and its core now and then: a few more tests
# than cores keep the cores busy (NB_TEST_JOBS sets the number).
TEST_JOBS=${NB_TEST_JOBS:-$((JOBS * 2 < JOBS + 6 ? JOBS * 2 : JOBS + 6))}
ctest --test-dir "$BUILD" -j "$TEST_JOBS" --output-on-failure --timeout 300 "$@"
