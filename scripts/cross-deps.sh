#!/usr/bin/env bash
# Installs what the ARM cross builds and their emulated tests need: Debian's cross compilers,
# the agent's -dev packages for the target architecture (multiarch) and qemu's user-mode
# emulators. Idempotent: apt runs only when something is missing.
# Usage: bash scripts/cross-deps.sh arm64|armhf [more architectures]
set -euo pipefail

[ $# -gt 0 ] || set -- arm64 armhf
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# Libraries as the native build takes them (scripts/install-deps.sh); header-only packages
# are architecture "all" and come without a qualifier. libyaml-cpp-dev cannot sit beside
# the native one (it conflicts with itself across architectures): only its library comes
# for the target, and the cross toolchain pairs it with the native headers.
target_packages=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-filesystem1.81-dev
  libssl-dev libyaml-cpp0.7 libarchive-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev
)
packages=(cmake make pkg-config dpkg-dev qemu-user-static libcli11-dev libhowardhinnant-date-dev
  libyaml-cpp-dev)

added=0
for arch in "$@"; do
  case "$arch" in
    arm64|armhf) ;;
    *) echo "unknown architecture: $arch (arm64 or armhf)" >&2; exit 2 ;;
  esac
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
    added=1
  fi
  packages+=("crossbuild-essential-$arch")
  for p in "${target_packages[@]}"; do packages+=("$p:$arch"); done
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ "$added" -eq 1 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  [ ${#missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
