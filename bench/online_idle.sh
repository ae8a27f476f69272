#!/usr/bin/env bash
# Idle figure of the agent process, online against the in-process fake cloud and queue or
# autonomous (the cloud unreachable): CPU time (utime+stime) and RSS of the agent over the
# window (default 60 s), whole-process, release build.
#   bash bench/online_idle.sh [seconds] [online|autonomous|both] [scrape]
# (scrape: /metrics fetched every 5 s through the window, with the CPU per scrape)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release  # the release preset, shared by the bench scripts
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent online_idle
seconds=${1:-60}
modes=${2:-online}
[[ $modes == both ]] && modes="online autonomous"
for mode in $modes; do
  "$build/bench/online_idle" "$seconds" "$mode" ${3:-}
done
