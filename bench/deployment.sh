#!/usr/bin/env bash
# Whole deployments of a 50 MB and a 300 MB bundle (deflate, many files) by the agent process
# against the fake cloud and queue, the real engine and the local registry
# (scripts/docker-test-env.sh), with the agent's peak RSS, against `bsdtar -xf` of the same
# archive (peak RSS and time, /usr/bin/time -v).
#   bash bench/deployment.sh [WORK_DIR=/tmp/zorvane-deploy-bench]
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=${1:-/tmp/zorvane-deploy-bench}
bash scripts/install-deps.sh libarchive-tools time >/dev/null
build=build/release  # the release preset, shared by the bench scripts
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent deployment_bench bundle_unpack >/dev/null
mkdir -p "$WORK"
for mb in 50 300; do
  zip="$WORK/bundle-$mb.zip"
  [ -s "$zip" ] || "$build/bench/bundle_unpack" make-deflate "$zip" "$mb" >/dev/null
  cat "$zip" >/dev/null
  "$build/bench/deployment_bench" "$zip"
  rm -rf "$WORK/bsdtar" && mkdir -p "$WORK/bsdtar"
  /usr/bin/time -v -o "$WORK/time_bsdtar.txt" bsdtar -xf "$zip" -C "$WORK/bsdtar"
  awk -F': ' -v mb="$mb" '/Maximum resident set size/ {rss=$2}
    /Elapsed \(wall clock\)/ {wall=$2}
    END {printf "bsdtar bundle=%s MB wall=%s peak_rss_MB=%.1f\n", mb, wall, rss/1024}' \
    "$WORK/time_bsdtar.txt"
done
