#!/usr/bin/env bash
# Installs what Korvane needs from Debian's packages (as root, or through sudo).
set -euo pipefail
packages=(build-essential cmake pkg-config liblua5.1-0-dev libgtest-dev libgmock-dev libbenchmark-dev libnanoflann-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
