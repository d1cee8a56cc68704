#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
# Usage: scripts/test-all.sh [preset ...]
#   default: the native suite (preset "default") and the Windows program
#   under Wine ("windows"). Other presets: debug, asan, tsan, and
#   "package": the Debian package end to end (scripts/test-package.sh, root).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("${@:-default}")
[[ $# -gt 0 ]] || presets=(default windows)
# net: HAProxy and the routers in network namespaces that tests talk to.
scripts/install-deps.sh core net
for preset in "${presets[@]}"; do
  echo "=== preset: $preset"
  if [[ "$preset" == windows ]]; then
    bash scripts/test-windows.sh
    continue
  fi
  if [[ "$preset" == package ]]; then
    bash scripts/test-package.sh
    continue
  fi
  # The default preset also tests the status page in headless Chromium.
  [[ "$preset" != default ]] || scripts/install-deps.sh web
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # The JUnit report is what .ci/run sums up (passed, failed, skipped).
  rm -f "build/$preset/junit.xml"
  ctest --preset "$preset" -j2 --output-junit "$PWD/build/$preset/junit.xml"
done
