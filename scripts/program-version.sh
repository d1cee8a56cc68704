#!/usr/bin/env bash
# Prints the version the program names itself by ("0.1a", from kProductLine
# in src/app/server_window.hpp): the package and the Windows zip carry it.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/.*kProductLine = ".* Version \([0-9][0-9a-z.]*\)".*/\1/p' src/app/server_window.hpp)
[[ -n $version ]] || { echo "program-version: no version in src/app/server_window.hpp" >&2; exit 1; }
echo "$version"
