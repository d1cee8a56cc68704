#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server without a window.
# Extra arguments go to the server (default: port 1500, 16 users).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh core
cmake --preset default >/dev/null
cmake --build --preset default --target quorvane-server
exec build/default/src/quorvane-server "$@"
