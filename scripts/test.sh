#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step says when it starts, so a slow run shows where its time went.
step() { echo "== +${SECONDS}s: $*"; }

# chromium and playwright-core (which drives it; no browser download) for the browser test;
# sudo, wg-quick and the user-space wireguard-go for the real WireGuard system test.
step "dependencies"
bash scripts/install-deps.sh chromium sudo curl wireguard-tools wireguard-go
command -v npm >/dev/null || bash scripts/install-deps.sh nodejs npm
[ -d tests/web/node_modules/playwright-core ] ||
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

# Tests run under AddressSanitizer + UndefinedBehaviorSanitizer (with leak checks): the
# coroutine code has already shown use-after-free faults that only they make visible.
step "asan build"
cmake --preset asan
cmake --build --preset asan -j"$(nproc)"
step "container engine, test image and registry"
bash scripts/docker-test-env.sh
# The Debian package: built, inspected, installed and started as its systemd unit says.
step "Debian package"
bash packaging/test-deb.sh
step "tests"
ctest --preset asan -j"$(( $(nproc) * 2 ))"
step "done"
