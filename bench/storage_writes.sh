#!/usr/bin/env bash
# Bytes the device's storage writes for log shipping, counted at the block device: the
# programs root on a fresh ext4 file system (default options, journal included) in a loop
# image, with 10 programs printing 20 lines/s each, then 10 silent programs. Needs root and
# the engine of scripts/docker-test-env.sh.
#   bash bench/storage_writes.sh [seconds=300]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake --preset release >/dev/null
# Two jobs at most: the machine is shared.
cmake --build "$build" -j2 --target zorvane-agent program_logs_bench
secs="${1:-300}"

work=$(mktemp -d /tmp/zvn-storage.XXXXXX)
loop=""
cleanup() {
  mountpoint -q "$work/mnt" && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
truncate -s 256M "$work/image"
mkfs.ext4 -q -F "$work/image"
loop=$(losetup -f --show "$work/image")
mkdir "$work/mnt"
mount "$loop" "$work/mnt"

export ZORVANE_BENCH_PROGRAMS_DIR="$work/mnt/programs"
export ZORVANE_BENCH_BLOCK_STAT="/sys/block/$(basename "$loop")/stat"
# Each run prints a "storage ..." line with the sectors written over its window.
"$build/bench/program_logs_bench" load 10 20 "$secs" | grep '^storage\|^mode'
"$build/bench/program_logs_bench" idle-online 10 "$secs" | grep '^storage'
