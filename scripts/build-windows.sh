#!/usr/bin/env bash
# Installs what is missing and cross-builds Quorvane.exe and quorvane-server.exe.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh core windows
cmake --preset windows >/dev/null
cmake --build --preset windows --target Quorvane quorvane-server
ls -l build/windows/src/ui/win32/Quorvane.exe build/windows/src/quorvane-server.exe
