#!/usr/bin/env bash
# Copies the status page's third-party files into res/web/vendor/ from the
# npm registry, at pinned versions. The copies are committed, so building and
# running need neither npm nor a network; run this only to change a version.
# Usage: scripts/vendor-web.sh
set -euo pipefail
cd "$(dirname "$0")/.."

UPLOT_VERSION=1.6.32   # uPlot: the traffic chart (MIT)

command -v npm >/dev/null || { echo "vendor-web: npm is needed (apt-get install npm)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "uplot@${UPLOT_VERSION}" >/dev/null && tar xzf "uplot-${UPLOT_VERSION}.tgz")
dest=res/web/vendor
mkdir -p "$dest"
cp "$work/package/dist/uPlot.iife.min.js" "$dest/uPlot.iife.min.js"
cp "$work/package/dist/uPlot.min.css" "$dest/uPlot.min.css"
cp "$work/package/LICENSE" "$dest/uPlot.LICENSE"
echo "vendor-web: uPlot ${UPLOT_VERSION} -> $dest/"
