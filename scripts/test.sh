#!/usr/bin/env bash
# Sets everything up and runs every test three times: a plain build, one with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows x64 build
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"
scripts/build.sh build-sanitize -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
scripts/test-windows.sh
