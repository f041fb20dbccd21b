#!/usr/bin/env bash
# Runs a Windows program under Wine, headless: wine-run.sh PROGRAM.exe [ARGS...]
# The prefix (KORVANE_WINEPREFIX, by default in the cache folder) is made on first
# use; "wine-run.sh --init" makes it before programs start in parallel, and
# "wine-run.sh --stop" ends the prefix's background server.
set -euo pipefail
export WINEPREFIX=${KORVANE_WINEPREFIX:-${KORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane}/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompt, no display needed.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
case "${1:-}" in
  --init)
    exec "$wine" wineboot --init </dev/null >/dev/null 2>&1 ;;
  --stop)
    "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
    exit 0 ;;
esac
exec "$wine" "$@" </dev/null
