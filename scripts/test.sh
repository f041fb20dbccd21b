#!/usr/bin/env bash
# Sets everything up and runs every test three times: a plain build, one with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Windows x64 build
# under Wine. The plain build's tests also run once against Debian's Lua built
# with every call of its C API checked.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --lua-apicheck
jobs=$(nproc 2>/dev/null || echo 2)
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"
apicheck_lua=${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}/lua51-apicheck/lib
for program in build/tests/korvane_tests build/host/korvane-host; do
  if ! LD_LIBRARY_PATH=$apicheck_lua ldd "$program" | grep -q "$apicheck_lua/liblua5.1.so.0"; then
    echo "test: $program does not load $apicheck_lua/liblua5.1.so.0" >&2
    exit 1
  fi
done
LD_LIBRARY_PATH=$apicheck_lua ctest --test-dir build --output-on-failure -j "$jobs"
scripts/build.sh build-sanitize -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"
scripts/test-windows.sh
