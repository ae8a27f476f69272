#!/usr/bin/env bash
# Online idle figure of the agent process: 60 s against the in-process fake cloud and
# queue, CPU time (utime+stime) and RSS of the agent, whole-process.
#   bash bench/online_idle.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/online-idle
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target zorvane-agent online_idle
"$build/bench/online_idle" "${1:-60}"
