#!/usr/bin/env bash
# Replaces what stands between the markers "<!-- NAME:begin -->" and
# "<!-- NAME:end -->" in a Markdown file with the contents of a block file
# (one blank line on each side). Used by the scripts that write measured
# figures into docs/.
#
# Usage: scripts/write-doc-block.sh DOC NAME BLOCK_FILE
set -euo pipefail
doc=$1 name=$2 block=$3
if ! grep -q "<!-- $name:begin -->" "$doc" || ! grep -q "<!-- $name:end -->" "$doc"; then
  echo "write-doc-block: $doc lacks the $name markers" >&2
  exit 2
fi
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
awk -v block="$block" -v begin="<!-- $name:begin -->" -v end="<!-- $name:end -->" '
  $0 ~ end { skipping = 0 }
  !skipping { print }
  $0 ~ begin {
    print ""
    while ((getline line < block) > 0) print line
    print ""
    skipping = 1
  }
' "$doc" >"$tmp"
cp "$tmp" "$doc"
