#!/usr/bin/env bash
# Builds the Debian package of the agent from this tree: a stripped release binary in
# /usr/bin, the systemd unit, the sample configuration (copied once into /etc by postinst)
# and the programs root. Prints the path of the .deb.
#   Usage: bash packaging/build-deb.sh [--arch amd64|arm64|armhf]
# The default is this machine's architecture (build/package/); arm64 and armhf are cross-built
# with Debian's cross compilers (the cross-<arch> presets, build/cross-<arch>/; slow: a full
# build at ZORVANE_CROSS_JOBS jobs, 1 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=$(dpkg --print-architecture)
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?--arch needs amd64, arm64 or armhf}; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    *) echo "usage: build-deb.sh [--arch amd64|arm64|armhf]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh dpkg-dev

if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  cmake --preset package >/dev/null
  cmake --build --preset package -j"$(nproc)"
  bin=build/package/zorvane-agent
  version=$("$bin" version)
  strip=strip
else
  case "$arch" in
    arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64-static ;;
    armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm-static ;;
    *) echo "unknown architecture: $arch (amd64, arm64 or armhf)" >&2; exit 2 ;;
  esac
  bash scripts/cross-deps.sh "$arch"
  cmake --preset "cross-$arch" >/dev/null
  nice -n 10 cmake --build "build/cross-$arch" -j"${ZORVANE_CROSS_JOBS:-1}" --target zorvane-agent
  bin=build/cross-$arch/zorvane-agent
  version=$("$qemu" "$bin" version)
  # dpkg-shlibdeps below reads the architecture from the binary and finds the target's
  # libraries and their symbols files in /usr/lib/<triplet> (installed by cross-deps.sh).
  strip=$triplet-strip
fi
out=$(dirname "$bin")/zorvane-agent_${version}_${arch}.deb

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"

install -D -m 0755 "$bin" "$root/usr/bin/zorvane-agent"
"$strip" --strip-unneeded "$root/usr/bin/zorvane-agent"
install -D -m 0644 packaging/zorvane-agent.service "$root/lib/systemd/system/zorvane-agent.service"
install -D -m 0644 packaging/default.yml "$root/usr/share/zorvane-agent/default.yml"
install -D -m 0644 README.md "$root/usr/share/doc/zorvane-agent/README.md"
install -D -m 0644 packaging/zorvane-agent.8 "$root/usr/share/man/man8/zorvane-agent.8"
gzip -9n "$root/usr/share/man/man8/zorvane-agent.8"
# The two files policy asks of every package's doc folder.
printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nFiles: *\nCopyright: (C) 2026 Zorvane\nLicense: proprietary\n' \
  >"$root/usr/share/doc/zorvane-agent/copyright"
printf 'zorvane-agent (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- Zorvane <support@zorvane.io>  %s\n' \
  "$version" "$version" "$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")" |
  gzip -9n >"$root/usr/share/doc/zorvane-agent/changelog.gz"
install -d -m 0755 "$root/etc/zorvane-agent"
install -d -m 0700 "$root/opt/zorvane/programs"
install -d -m 0755 "$root/DEBIAN"
for script in postinst prerm postrm; do
  install -m 0755 "packaging/$script" "$root/DEBIAN/$script"
done

# Library dependencies as the binary links them, and libarchive, which it opens at run time;
# the tools it runs are recommended, since a device may bring its own engine or WireGuard build.
mkdir -p "$stage/debian"
printf 'Source: zorvane-agent\n\nPackage: zorvane-agent\nArchitecture: any\n' >"$stage/debian/control"
shlibs=$(cd "$stage" && dpkg-shlibdeps -O root/usr/bin/zorvane-agent | sed -n 's/^shlibs:Depends=//p')

installed_kib=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<CONTROL
Package: zorvane-agent
Version: ${version}
Architecture: ${arch}
Maintainer: Zorvane <support@zorvane.io>
Installed-Size: ${installed_kib}
Depends: ${shlibs}, libarchive13, iproute2, procps
Recommends: docker.io | docker-ce | docker-engine, wireguard-tools, sudo
Section: admin
Priority: optional
Description: Remote management agent for the Zorvane service
 Puts an edge device under the control of the Zorvane cloud: deploys programs
 as containers, ships their logs, keeps a WireGuard link and a remote-access
 tunnel, and serves a small local web interface. Keeps working when the cloud
 is unreachable.
CONTROL

dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "$out"
