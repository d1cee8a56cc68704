#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# Usage: scripts/test-all.sh [preset ...]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh core
presets=("${@:-default}")
for preset in "${presets[@]}"; do
  echo "=== preset: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
done
