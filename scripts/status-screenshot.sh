#!/usr/bin/env bash
# Refreshes docs/status-page.png: the console server with a dozen players
# moving in circles and talking, a ban and a message sent from the page, its
# status page photographed in headless Chromium at 1400 pixels wide, and
# docs/status-page-phone.png, the same page on a 400-pixel phone screen
# (tests/web/test_status_page.py --screenshot).
# Usage: scripts/status-screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
output="${1:-docs/status-page.png}"
scripts/install-deps.sh core web
cmake --preset default >/dev/null
cmake --build --preset default --target quorvane-server
/usr/bin/python3 tests/web/test_status_page.py --server build/default/src/quorvane-server \
  --screenshot "$output"
