#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# chromium and playwright-core (which drives it; no browser download) for the browser test.
bash scripts/install-deps.sh chromium
command -v npm >/dev/null || bash scripts/install-deps.sh nodejs npm
[ -d tests/web/node_modules/playwright-core ] ||
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

# Tests run under AddressSanitizer + UndefinedBehaviorSanitizer (with leak checks): the
# coroutine code has already shown use-after-free faults that only they make visible.
cmake --preset asan
cmake --build --preset asan -j"$(nproc)"
bash scripts/docker-test-env.sh
# The Debian package: built, inspected, installed and started as its systemd unit says.
bash packaging/test-deb.sh
ctest --preset asan -j"$(( $(nproc) * 2 ))"
