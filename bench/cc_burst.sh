#!/usr/bin/env bash
# Command burst figure: time from pushing a burst of commands (default 50) to the last
# acknowledgement, whole agent process against the fake cloud, queue and engine.
#   bash bench/cc_burst.sh [commands] [limit_seconds]      (BUILD_DIR moves the build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/cc-burst}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorvane-agent cc_burst
"$build/bench/cc_burst" "${1:-50}" "${2:-300}"
