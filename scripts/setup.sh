#!/usr/bin/env bash
# Installs what Korvane needs from Debian's packages (as root, or through sudo).
# With --windows it also installs the MinGW-w64 cross compiler and Wine, and
# builds Lua 5.1 for Windows from Debian's own source package into the cache
# folder (KORVANE_CACHE, by default ~/.cache/korvane). With --lua-apicheck it
# builds Debian's Lua 5.1 for Linux from the same source with every call of its
# C API checked, into lua51-apicheck/lib of the cache folder. A finished build
# is kept.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
windows=0
apicheck=0
for option in "$@"; do
  case $option in
    --windows) windows=1 ;;
    --lua-apicheck) apicheck=1 ;;
    *) echo "setup: unknown option $option" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
updated=0
install() {
  local options=()
  if [ "$1" = "--no-install-recommends" ]; then
    options+=("$1")
    shift
  fi
  local missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing: ${missing[*]}"
  [ $updated -eq 1 ] || $sudo apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}" </dev/null
}

install build-essential cmake pkg-config liblua5.1-0-dev libgtest-dev libgmock-dev libbenchmark-dev libnanoflann-dev locales
# googletest ships its sources in /usr/src/googletest; nanoflann is header-only;
# locales holds the sources from which the tests make a locale the machine lacks.
# Wine runs console programs only: its desktop, fonts and 32-bit half stay out.
[ $windows -eq 0 ] || install --no-install-recommends g++-mingw-w64-x86-64-posix wine64 dpkg-dev googletest

cache=${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}
lua_prefix=$cache/lua51-mingw
apicheck_prefix=$cache/lua51-apicheck
[ -f "$lua_prefix/lib/liblua51.dll.a" ] && [ -f "$lua_prefix/bin/lua51.dll" ] && windows=0
[ -f "$apicheck_prefix/lib/liblua5.1.so.0" ] && apicheck=0
[ $windows -eq 1 ] || [ $apicheck -eq 1 ] || exit 0
install --no-install-recommends dpkg-dev

# Debian's Lua 5.1 source package needs a source entry; one is made from the
# machine's own entries for the Debian archive.
if ! apt-cache showsrc lua5.1 2>/dev/null | grep -q '^Package: lua5.1'; then
  entries=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    entries+=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Types:[^\n]*deb/ && /URIs:[^\n]*\/debian\/?(\n|$)/ { gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f")
  done
  if [ -n "$entries" ]; then
    printf '%s\n' "$entries" | $sudo tee /etc/apt/sources.list.d/korvane-deb-src.sources >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*/debian/? ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/korvane-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
fi

work=$cache/lua51-src
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get source -qq lua5.1 </dev/null >/dev/null 2>&1) || {
  echo "setup: apt-get source lua5.1 failed" >&2
  exit 1
}
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lua5.1-*' | head -n 1)
# build DIR PREFIX [cmake options...]: one build of the source, installed into PREFIX.
build() {
  local dir=$1 prefix=$2
  shift 2
  cmake -S "$root/cmake/lua51" -B "$dir" -DLUA_SOURCE_DIR="$src" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  rm -rf "$prefix"
  cmake --install "$dir" >/dev/null
}
if [ $windows -eq 1 ]; then
  build "$work/build-windows" "$lua_prefix" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
  echo "Lua 5.1 for Windows built into $lua_prefix"
fi
if [ $apicheck -eq 1 ]; then
  build "$work/build-apicheck" "$apicheck_prefix" -DLUA_APICHECK=ON
  echo "Lua 5.1 with its API checks built into $apicheck_prefix"
fi
rm -rf "$work"
