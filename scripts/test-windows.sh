#!/usr/bin/env bash
# Cross-builds the Windows executables (preset "windows", mingw-w64) and
# tests them under Wine:
#   1. the unit and loopback tests (quorvane_tests.exe);
#   2. the Windows download: scripts/build-windows-zip.sh packs the zip, and
#      the programs unpacked from it run (quorvane-server.exe with
#      quorvane-probe.exe registering against it); report zip_test.xml;
#   3. the window program end to end (Quorvane.exe on a private Xvfb display,
#      driven with xdotool, game clients on 127.0.0.1).
# The Wine prefix lives in build/windows/wineprefix; it is created the first
# time (10-30 s) and reused after that.
#
# Usage: scripts/test-windows.sh [--screenshot] [--fresh-prefix] [--no-window]
#   --screenshot    also write docs/window.png from the running window
#   --fresh-prefix  delete and recreate the Wine prefix first
#   --no-window     skip the end-to-end test of Quorvane.exe
set -euo pipefail
cd "$(dirname "$0")/.."

screenshot=0
fresh_prefix=0
window_test=1
for arg in "$@"; do
  case "$arg" in
    --screenshot) screenshot=1 ;;
    --fresh-prefix) fresh_prefix=1 ;;
    --no-window) window_test=0 ;;
    -h | --help)
      sed -n '2,17p' "$0"
      exit 0
      ;;
    *)
      echo "test-windows: unknown option '$arg' (see --help)" >&2
      exit 2
      ;;
  esac
done

if ! scripts/install-deps.sh core windows; then
  echo "test-windows: scripts/install-deps.sh failed; going on with what is installed" >&2
fi

root="$PWD"
build_dir="$root/build/windows"
export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

cleanup() {
  # Ends every Wine process of this prefix (and only of this prefix).
  if [[ -d "$WINEPREFIX" ]]; then wineserver -k >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

elapsed() { echo $((SECONDS - $1)); }

echo "=== build (preset windows)"
t=$SECONDS
cmake --preset windows >/dev/null
cmake --build --preset windows
echo "--- build: $(elapsed $t) s"

echo "=== Wine prefix $WINEPREFIX"
t=$SECONDS
if ((fresh_prefix)); then
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
fi
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  # No display: the console tests need none, and no dialog can pop up.
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 180 wineboot -i >/dev/null 2>&1
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 wineserver -w
  echo "--- prefix created: $(elapsed $t) s"
else
  echo "--- prefix reused"
fi

# One wineserver for the whole run: Wine processes started one after the
# other then never meet a server that is just shutting down.
wineserver -p >/dev/null 2>&1 || true

echo "=== unit and loopback tests under Wine (quorvane_tests.exe)"
t=$SECONDS
# The XML report is what .ci/run sums up (passed, failed, skipped).
rm -f "$build_dir/tests/quorvane_tests.xml"
(cd "$build_dir/tests" &&
  timeout 600 "$root/tests/wine/wine-run.sh" ./quorvane_tests.exe --gtest_output=xml:quorvane_tests.xml)
echo "--- quorvane_tests.exe: $(elapsed $t) s"

echo "=== Windows download (zip) under Wine"
t=$SECONDS
rm -f "$build_dir/zip_test.xml"
zip_path=$(scripts/build-windows-zip.sh --no-build | tail -n 1)
timeout 300 python3 tests/wine/zip_e2e.py --zip "$zip_path" --prefix "$WINEPREFIX" \
  --report "$build_dir/zip_test.xml"
echo "--- Windows download: $(elapsed $t) s"

if ((window_test)); then
  echo "=== window end to end (Quorvane.exe)"
  t=$SECONDS
  e2e_args=(--exe "$build_dir/src/ui/win32/Quorvane.exe" --prefix "$WINEPREFIX")
  if ((screenshot)); then e2e_args+=(--screenshot "$root/docs/window.png"); fi
  timeout 300 python3 tests/wine/window_e2e.py "${e2e_args[@]}"
  echo "--- window end to end: $(elapsed $t) s"
fi

echo "=== Windows tests passed"
