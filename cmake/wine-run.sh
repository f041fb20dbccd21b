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
# Wine hands Windows file names to Unix in the character set of the Unix locale:
# without a locale (LANG and LC_ALL unset, as in a new login shell and many
# containers) or in one without UTF-8, names beyond ASCII cannot be made. Wine
# then runs under C.UTF-8, which every Debian has.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
  export LC_ALL=C.UTF-8
fi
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
