#!/usr/bin/env bash
# What an idle online agent costs a metered link: new TCP/TLS connections, resumed and full
# handshakes, bytes up and down to the cloud and the queue, and the agent's CPU, per hour
# (extrapolated from a window per run, default 120 s), through byte-counting relays in
# front of the fake cloud and queue. Three runs: the cloud refusing TLS resumption, allowing
# it, and allowing it with a kernel configuration file in /boot (sent with every
# authorization). As root, each agent gets a private /boot (a synthetic 260 KiB
# configuration unless the machine has its own); the real /boot is never written.
#   bash bench/idle_traffic.sh [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release  # the release preset, shared by the bench scripts
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent idle_traffic
"$build/bench/idle_traffic" "${1:-120}"
