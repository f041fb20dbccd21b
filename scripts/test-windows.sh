#!/usr/bin/env bash
# The Windows stage of the tests: builds the Windows x64 DLLs and programs with
# MinGW-w64, runs the unit tests under Wine, and checks that the proximity scene
# run by korvane-host.exe writes the same weights as the Linux shell.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh build-windows
wine=cmake/wine-run.sh
trap '"$wine" --stop' EXIT
# A Wine waiting for an answer must fail the run, not stall it.
timeout 300 "$wine" --init
jobs=$(nproc 2>/dev/null || echo 2)
# Verbose: the shards print only failures and their summary lines.
ctest --test-dir build-windows --verbose -j "$jobs"

# The same scene on both platforms, each in its own folder.
[ -x build/host/korvane-host ] || scripts/build.sh build
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"; "$wine" --stop' EXIT
for platform in linux windows; do
  mkdir -p "$scratch/$platform/out"
done
(cd "$scratch/linux" && "$OLDPWD/build/host/korvane-host" --quiet --user-path out "$OLDPWD/examples/proximity.lua" >/dev/null)
(cd "$scratch/windows" && timeout 300 "$OLDPWD/$wine" "$OLDPWD/build-windows/bin/korvane-host.exe" --quiet --user-path out \
  "$OLDPWD/examples/proximity.lua" >/dev/null)
# The weight is the last value of each vertex line (after the header's end_header).
weights() { awk '/^end_header/ { body = 1; next } body && NF == 7 { print $7 }' "$1"; }
linux_weights=$(weights "$scratch/linux/out/proximity.ply")
windows_weights=$(weights "$scratch/windows/out/proximity.ply")
if [ -z "$linux_weights" ] || [ "$linux_weights" != "$windows_weights" ]; then
  echo "examples/proximity.lua: the Windows weights differ from the Linux weights" >&2
  exit 1
fi
echo "examples/proximity.lua: $(printf '%s\n' "$windows_weights" | wc -l) weights, the same on Windows and Linux"
