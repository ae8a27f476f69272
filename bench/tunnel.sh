#!/usr/bin/env bash
# Tunnel throughput, agent CPU per request beside nginx's for the same GETs, 1,000 forwards
# to a service that never answers, and memory for a large reply, whole-process:
#   bash bench/tunnel.sh [requests=30000] [large body bytes=26214400]
# (TUNNEL_BENCH_SMALL_ONLY=1: the small GETs and nginx only; AGENT_BIN=path: another agent build)
# Debian's nginx-light is installed when it is missing and this runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if [[ ! -x /usr/sbin/nginx && $(id -u) == 0 ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light >/dev/null
fi
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent tunnel_bench
"$build/bench/tunnel_bench" "${1:-30000}" "${2:-26214400}"
