#!/usr/bin/env bash
# Installs what is missing and cross-builds Quorvane.exe, quorvane-server.exe
# and quorvane-probe.exe (scripts/build-windows-zip.sh packs them for download).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh core windows
cmake --preset windows >/dev/null
cmake --build --preset windows --target Quorvane quorvane-server quorvane-probe
ls -l build/windows/src/ui/win32/Quorvane.exe build/windows/src/quorvane-server.exe \
  build/windows/src/quorvane-probe.exe
