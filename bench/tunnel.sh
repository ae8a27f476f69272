#!/usr/bin/env bash
# Tunnel throughput, agent CPU per request and memory for a large reply, whole-process:
#   bash bench/tunnel.sh [requests=1920] [large body bytes=26214400]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent tunnel_bench
"$build/bench/tunnel_bench" "${1:-1920}" "${2:-26214400}"
