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
# Environment: QUORVANE_SOAK_SECONDS, QUORVANE_CHURN_CYCLES as for the tests;
#   QUORVANE_FIGURES_FILTER=GTEST_FILTER runs only the tests it matches and
#   replaces only their entries in each named preset's part of the block
#   already written; the other figures stay, and a line under the first says
#   what was measured again, when and on which commit.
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
filter=${QUORVANE_FIGURES_FILTER:-}
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $cpu, $(nproc) cores, Linux $(uname -r);" \
    "commit $commit; soak ${QUORVANE_SOAK_SECONDS:-30} s, churn ${QUORVANE_CHURN_CYCLES:-5000} lives."
} >"$work/block.md"

# The "[  figure  ]" lines of a test log as Markdown entries, one per test
# ("- `TEST`:" and its "  - FIGURE" lines), each line after PREFIX.
figure_entries() {
  awk -v prefix="$2" '
    /^\[ RUN      \] / { test = $4; next }
    /^\[  figure  \] / {
      line = $0
      sub(/^\[  figure  \] /, "", line)
      if (test != shown) { print prefix "- `" test "`:"; shown = test }
      print prefix "  - " line
    }
  ' "$1"
}

for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target quorvane_reliability_tests quorvane-server
  exe=build/$preset/tests/reliability/quorvane_reliability_tests
  if ! "$exe" --gtest_color=no ${filter:+"--gtest_filter=$filter"} >"$work/$preset.log" 2>&1; then
    grep -E '^\[  FAILED  \]' "$work/$preset.log" >&2 || tail -n 40 "$work/$preset.log" >&2
    echo "reliability-figures: a test failed under preset $preset; nothing written" >&2
    exit 1
  fi
  if [[ -n $filter ]]; then
    # Only this preset's entries of the tests that ran, for the merge below.
    figure_entries "$work/$preset.log" "$preset"$'\t' >>"$work/entries.tsv"
    continue
  fi
  {
    echo
    echo "**Preset \`$preset\`** ($(sed -nE 's/^\[==========\] ([0-9]+ tests?) from .* ran\. \(([0-9]+) ms total\)$/\1 in \2 ms/p' "$work/$preset.log")):"
    echo
    figure_entries "$work/$preset.log" ""
  } >>"$work/block.md"
done

if [[ -n $filter ]]; then
  # The block as it stands, with the new entries in place of the old.
  sed -n '/<!-- figures:begin -->/,/<!-- figures:end -->/p' "$doc" | sed '1d;$d' | sed '1{/^$/d}' |
    sed '${/^$/d}' >"$work/old.md"
  python3 - "$work/old.md" "$work/entries.tsv" "$work/block.md" "$filter" "${presets[*]}" <<'PY'
import sys
old_path, entries_path, header_path, flt, presets = sys.argv[1:]
lines = open(old_path).read().split("\n")
new = {}  # (preset, test) -> lines
for row in open(entries_path).read().splitlines():
    preset, line = row.split("\t", 1)
    if line.startswith("- `"):
        test = line[3:line.index("`", 3)]
        new[(preset, test)] = [line]
    else:
        new[(preset, test)].append(line)
out, preset, i = [], None, 0
while i < len(lines):
    line = lines[i]
    if line.startswith("**Preset `"):
        preset = line[len("**Preset `"):line.index("`", len("**Preset `"))]
    if line.startswith("- `") and preset is not None:
        test = line[3:line.index("`", 3)]
        j = i + 1
        while j < len(lines) and lines[j].startswith("  - "):
            j += 1
        out.extend(new.pop((preset, test), lines[i:j]))
        i = j
        continue
    out.append(line)
    i += 1
if new:
    sys.exit("reliability-figures: no entry to replace for " + ", ".join(f"{p} {t}" for p, t in new))
measured = open(header_path).read().strip()
note = (measured.replace("Measured ", "Measured again ", 1).split("; soak")[0] +
        f": the tests matching `{flt}` (presets {presets.replace(' ', ', ')}).")
# One note per filter and presets: a later run replaces its own.
tail = f"(presets {presets.replace(' ', ', ')})."
out = [l for l in out if not (l.startswith("Measured again ") and f"`{flt}`" in l and l.endswith(tail))]
out.insert(1, note)
while out and out[-1] == "":
    out.pop()
open(header_path, "w").write("\n".join(out) + "\n")
PY
fi
bash "$root/scripts/write-doc-block.sh" "$doc" figures "$work/block.md"
cat "$work/block.md"
echo "reliability-figures: figures written to $doc"
