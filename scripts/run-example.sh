#!/usr/bin/env bash
# Sets everything up, builds, and runs a scene script (the proximity scene by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
script=${1:-examples/proximity.lua}
mkdir -p out
build/host/korvane-host --user-path out "$script"
