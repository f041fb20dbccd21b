#!/usr/bin/env bash
# Builds the Windows x64 plug-in, stand-in, shell and tests into build-windows/bin
# with MinGW-w64 (installing it, Wine and Lua 5.1 for Windows first if missing).
# Programs built here run under Wine: cmake/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --windows
cache=${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}
scripts/build.sh "${1:-build-windows}" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DKORVANE_LUA_ROOT="$cache/lua51-mingw" -DKORVANE_BUILD_BENCH=OFF
