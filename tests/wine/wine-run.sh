#!/usr/bin/env bash
# Runs a Windows console program under Wine the way a test wants it:
# a private prefix, no debug chatter, no Mono/Gecko install prompts, and
# standard output with the CRLF line ends of the Windows C runtime turned
# into LF (gtest_discover_tests parses that output line by line).
# Usage: wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...]
# Exit status: the program's.
set -euo pipefail
if [[ "${1:-}" == "--prefix" ]]; then
  export WINEPREFIX="$2"
  shift 2
fi
: "${WINEPREFIX:?set WINEPREFIX or pass --prefix DIR}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
[[ -d "$WINEPREFIX" ]] || mkdir -p "$WINEPREFIX"
# Windows programs get no X display from here: console programs need none.
unset DISPLAY WAYLAND_DISPLAY
wine "$@" | tr -d '\r'
