#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset debug
cmake --build --preset debug -j"$(nproc)"
bash scripts/docker-test-env.sh
ctest --preset debug -j"$(( $(nproc) * 2 ))"
