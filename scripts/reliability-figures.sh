#!/usr/bin/env bash
# Runs the reliability suite (tests/reliability) and rewrites the figures
# block of docs/RELIABILITY.md (between its figures markers) with the
# "[  figure  ]" lines each test printed, grouped by test, under a line that
# says when, where and on which commit they were measured. Writes nothing
# when a test fails.
#
# Usage: scripts/reliability-figures.sh [PRESET...]   (default: default)
#   Each preset (default, asan, tsan, debug) is built and run in turn and
#   gets its own part of the block.
# Environment: QUORVANE_SOAK_SECONDS, QUORVANE_CHURN_CYCLES as for the tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
doc=$root/docs/RELIABILITY.md
cd "$root"
presets=("$@")
((${#presets[@]})) || presets=(default)
grep -q '<!-- figures:begin -->' "$doc" && grep -q '<!-- figures:end -->' "$doc" || {
  echo "reliability-figures: $doc lacks the figures markers" >&2
  exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
commit=$(git rev-parse --short HEAD 2>/dev/null || echo none)
if [[ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]]; then
  commit+=" with uncommitted changes"
fi
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $cpu, $(nproc) cores, Linux $(uname -r);" \
    "commit $commit; soak ${QUORVANE_SOAK_SECONDS:-30} s, churn ${QUORVANE_CHURN_CYCLES:-5000} lives."
} >"$work/block.md"

for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target quorvane_reliability_tests quorvane-server
  exe=build/$preset/tests/reliability/quorvane_reliability_tests
  if ! "$exe" --gtest_color=no >"$work/$preset.log" 2>&1; then
    grep -E '^\[  FAILED  \]' "$work/$preset.log" >&2 || tail -n 40 "$work/$preset.log" >&2
    echo "reliability-figures: a test failed under preset $preset; nothing written" >&2
    exit 1
  fi
  {
    echo
    echo "**Preset \`$preset\`** ($(sed -nE 's/^\[==========\] ([0-9]+ tests?) from .* ran\. \(([0-9]+) ms total\)$/\1 in \2 ms/p' "$work/$preset.log")):"
    echo
    awk '
      /^\[ RUN      \] / { test = $4; next }
      /^\[  figure  \] / {
        line = $0
        sub(/^\[  figure  \] /, "", line)
        if (test != shown) { print "- `" test "`:"; shown = test }
        print "  - " line
      }
    ' "$work/$preset.log"
  } >>"$work/block.md"
done

bash "$root/scripts/write-doc-block.sh" "$doc" figures "$work/block.md"
cat "$work/block.md"
echo "reliability-figures: figures written to $doc"
