#!/usr/bin/env bash
# Builds the Windows programs (preset "windows", mingw-w64) and packs the
# download build/dist/quorvane-VERSION-windows.zip: Quorvane.exe (the window),
# quorvane-server.exe (the console server), quorvane-probe.exe (the
# connection check), stripped of debug information, and README.txt (from
# packaging/windows/README.txt, with Windows line ends).
#
# Usage: scripts/build-windows-zip.sh [--no-build]
#   --no-build  pack what build/windows already holds
# Prints the path of the zip.
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    -h | --help)
      sed -n '2,10p' "$0"
      exit 0
      ;;
    *)
      echo "build-windows-zip: unknown option '$arg' (see --help)" >&2
      exit 2
      ;;
  esac
done

version=$(scripts/program-version.sh) || exit 1

if ((build)); then
  scripts/install-deps.sh core windows
  cmake --preset windows >/dev/null
  cmake --build --preset windows --target Quorvane quorvane-server quorvane-probe
fi

exes=(build/windows/src/ui/win32/Quorvane.exe build/windows/src/quorvane-server.exe
  build/windows/src/quorvane-probe.exe)
stage=build/dist/quorvane-$version-windows
rm -rf "$stage"
mkdir -p "$stage"
for exe in "${exes[@]}"; do
  [[ -f "$exe" ]] || { echo "build-windows-zip: $exe is missing (build first)" >&2; exit 1; }
  x86_64-w64-mingw32-strip -o "$stage/$(basename "$exe")" "$exe"
done
sed -e "s/@VERSION@/$version/g" -e 's/\r$//' -e 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"

zip_path=build/dist/quorvane-$version-windows.zip
rm -f "$zip_path"
# Python's zipfile: no extra package, and the same entry order every time.
python3 - "$stage" "$zip_path" <<'PY'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
folder = os.path.basename(stage)
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for name in sorted(os.listdir(stage)):
        z.write(os.path.join(stage, name), f"{folder}/{name}")
PY
rm -rf "$stage"
echo "$zip_path"
