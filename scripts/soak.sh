#!/usr/bin/env bash
# The long soak: 32 players at 30 Hz against the release build of the console
# program for SECONDS (default 300). Passes when no message is lost and the
# program's resident memory at the end is within 5% of its value after the
# warm-up; prints the figures (messages, VmRSS, CPU, latency).
#
# Usage: scripts/soak.sh [SECONDS]
# BUILD_DIR=DIR uses an existing release build directory instead of the
# "default" preset's build/default.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
if [ -n "${BUILD_DIR:-}" ]; then
  build="$BUILD_DIR"
else
  build=build/default
  cmake --preset default >/dev/null
fi
cmake --build "$build" -j "${SOAK_BUILD_JOBS:-2}" --target quorvane_reliability_tests quorvane-server
QUORVANE_SOAK_SECONDS="$seconds" \
  "$build/tests/reliability/quorvane_reliability_tests" --gtest_filter='Soak.*' --gtest_color=no
