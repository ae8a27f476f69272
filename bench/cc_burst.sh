#!/usr/bin/env bash
# Command burst figure: time from pushing a burst of commands (default 50) to the last
# acknowledgement, whole agent process against the fake cloud, queue and engine.
#   bash bench/cc_burst.sh [commands] [limit_seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release  # the release preset, shared by the bench scripts
cmake --preset release >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorvane-agent cc_burst
"$build/bench/cc_burst" "${1:-50}" "${2:-300}"
