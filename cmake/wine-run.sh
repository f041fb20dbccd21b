#!/usr/bin/env bash
# Runs a Windows program under Wine, headless: wine-run.sh PROGRAM.exe [ARGS...]
# The prefix (KORVANE_WINEPREFIX, by default in the cache folder) is made on first use.
set -euo pipefail
export WINEPREFIX=${KORVANE_WINEPREFIX:-${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompt, no display needed.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
exec "$wine" "$@" </dev/null
