#!/usr/bin/env bash
# Tunnel throughput, agent CPU per request and memory for a large reply, whole-process:
#   bash bench/tunnel.sh [requests=30000] [large body bytes=26214400]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent tunnel_bench
"$build/bench/tunnel_bench" "${1:-30000}" "${2:-26214400}"
