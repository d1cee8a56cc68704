#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing.
# Usage: scripts/install-deps.sh [core] [windows] [bench] [fuzz] [package] [web] [net]
set -euo pipefail

declare -A PKG_GROUPS=(
  [core]="cmake ninja-build g++ libboost-dev libgtest-dev locales-all python3 nlohmann-json3-dev libgcrypt20-dev prometheus rcon"
  [windows]="g++-mingw-w64-x86-64 libgcrypt-mingw-w64-dev wine wine64 xvfb xdotool imagemagick x11-utils"
  [bench]="redis-server nats-server linux-perf"
  [fuzz]="clang libclang-rt-14-dev"
  [package]="dpkg-dev fakeroot lintian systemd"
  [web]="chromium chromium-driver python3-selenium"
  # Peers of the native tests: HAProxy in front of the server; ip for network
  # namespaces; routers in them for the port mapping tests.
  [net]="haproxy iproute2 nftables miniupnpd-nftables miniupnpc natpmpc"
)

wanted=()
for group in "${@:-core}"; do
  [[ -n "${PKG_GROUPS[$group]:-}" ]] || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
  read -r -a pkgs <<<"${PKG_GROUPS[$group]}"
  wanted+=("${pkgs[@]}")
done

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
