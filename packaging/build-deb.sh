#!/usr/bin/env bash
# Builds the Debian package of the agent from this tree: a stripped release binary in
# /usr/bin, the systemd unit, the sample configuration (copied once into /etc by postinst)
# and the programs root. Prints the path of the .deb. Usage: bash packaging/build-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh dpkg-dev

cmake --preset package >/dev/null
cmake --build --preset package -j"$(nproc)"

bin=build/package/zorvane-agent
version=$("$bin" version)
arch=$(dpkg --print-architecture)
out=build/package/zorvane-agent_${version}_${arch}.deb

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/root"

install -D -m 0755 "$bin" "$root/usr/bin/zorvane-agent"
strip --strip-unneeded "$root/usr/bin/zorvane-agent"
install -D -m 0644 packaging/zorvane-agent.service "$root/lib/systemd/system/zorvane-agent.service"
install -D -m 0644 packaging/default.yml "$root/usr/share/zorvane-agent/default.yml"
install -D -m 0644 README.md "$root/usr/share/doc/zorvane-agent/README.md"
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
Depends: ${shlibs}, libarchive13, iproute2, procps, coreutils
Recommends: docker.io | docker-ce | docker-engine, wireguard-tools, sudo
Section: admin
Priority: optional
Description: Remote management agent for the Zorvane service
 Puts an edge device under the control of the Zorvane cloud: deploys programs as
 containers, ships their logs, keeps a WireGuard link and a remote-access tunnel, and
 serves a small local web interface. Keeps working when the cloud is unreachable.
CONTROL

dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
echo "$out"
