#!/usr/bin/env bash
# Installs the Debian 12 packages the agent and its tests need. Idempotent: apt runs only
# when something is missing.
set -euo pipefail

# ccache: CMake uses it as the compiler launcher when it is there, so every build after the
# first on a machine is mostly cache hits.
packages=(
  g++ cmake make pkg-config git ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libssl-dev libyaml-cpp-dev libarchive-dev libspdlog-dev libfmt-dev libcli11-dev
  libhowardhinnant-date-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssl iproute2 procps
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
