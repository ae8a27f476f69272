#!/usr/bin/env bash
# Log shipping figures of the agent process (needs the engine of scripts/docker-test-env.sh):
# 10 programs x 200 lines/s for 60 s, then the idle figures with 10 silent programs: online,
# autonomous (the cloud refuses authorization, its channels stay up) and offline (the whole
# cloud gone after a start online).
#   bash bench/program_logs.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake --preset release >/dev/null
# Two jobs at most: the machine is shared.
cmake --build "$build" -j2 --target zorvane-agent program_logs_bench wakeup_floor
secs="${1:-60}"
"$build/bench/program_logs_bench" load 10 200 "$secs"
"$build/bench/program_logs_bench" idle-online 10 "$secs"
"$build/bench/program_logs_bench" idle-autonomous 10 "$secs"
"$build/bench/program_logs_bench" idle-offline 10 "$secs"
# What one idle wake-up costs on this machine, for reading the idle figures above.
"$build/bench/wakeup_floor" 20
