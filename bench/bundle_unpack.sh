#!/usr/bin/env bash
# Bundle unpacking, whole processes: the agent's download_and_extract_zip (bundle served over
# loopback HTTP) against `bsdtar -xf` of the same file, measured in the same run, with the
# peak RSS of both processes (/usr/bin/time -v). Archives are generated, never committed:
#   deflate.zip  ~200 MB of many small files (deflate)
#   zstd.zip     a few large files (zstd)
# Usage: bench/bundle_unpack.sh [BUILD_DIR=build/release] [WORK_DIR=/tmp/zorvane-bundle-bench] [ROUNDS=3]
# Needs: the release build (cmake --preset release && cmake --build --preset release
# --target bundle_unpack), python3 (file server), bsdtar (libarchive-tools), /usr/bin/time.
set -euo pipefail

BUILD=${1:-build/release}
WORK=${2:-/tmp/zorvane-bundle-bench}
ROUNDS=${3:-3}
DRIVER=$(realpath "$BUILD/bench/bundle_unpack")
mkdir -p "$WORK"
WORK=$(realpath "$WORK")

[ -s "$WORK/deflate.zip" ] || "$DRIVER" make-deflate "$WORK/deflate.zip" 200
[ -s "$WORK/zstd.zip" ] || "$DRIVER" make-zstd "$WORK/zstd.zip" 4 64

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$WORK" "$PORT" >"$WORK/server.log" 2>&1 &
SERVER=$!
trap 'kill "$SERVER" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
  sleep 0.1
done

now() { date +%s.%N; }
maxrss() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }

printf '%-12s %5s %12s %12s %10s %10s %8s %14s %14s\n' archive round archive_MB extracted_MB \
  agent_s bsdtar_s ratio agent_rss_MB bsdtar_rss_MB
for name in deflate zstd; do
  zip="$WORK/$name.zip"
  cat "$zip" >/dev/null  # both sides read it from the page cache
  for round in $(seq "$ROUNDS"); do
    rm -rf "$WORK/programs" "$WORK/bsdtar"
    mkdir -p "$WORK/programs" "$WORK/bsdtar"
    sync

    t0=$(now)
    /usr/bin/time -v -o "$WORK/time_agent.txt" \
      "$DRIVER" fetch "http://127.0.0.1:$PORT/$name.zip" "$WORK/programs" abc \
      >"$WORK/agent_out.txt" 2>"$WORK/agent_log.txt"
    t1=$(now)
    sync
    t2=$(now)
    /usr/bin/time -v -o "$WORK/time_bsdtar.txt" bsdtar -xf "$zip" -C "$WORK/bsdtar"
    t3=$(now)

    grep -q 'ok=1' "$WORK/agent_out.txt" || { echo "agent extraction failed" >&2; exit 1; }
    if [ "$round" = 1 ]; then
      diff -r "$WORK/programs/abc" "$WORK/bsdtar" >/dev/null ||
        { echo "agent and bsdtar trees differ" >&2; exit 1; }
    fi
    archive_mb=$(stat -c %s "$zip" | awk '{printf "%.1f", $1/1e6}')
    extracted_mb=$(du -sb "$WORK/bsdtar" | awk '{printf "%.1f", $1/1e6}')
    awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v n="$name" -v r="$round" \
      -v am="$archive_mb" -v em="$extracted_mb" \
      -v ra="$(maxrss "$WORK/time_agent.txt")" -v rb="$(maxrss "$WORK/time_bsdtar.txt")" \
      'BEGIN { ag = b - a; bt = d - c;
               printf "%-12s %5d %12s %12s %10.2f %10.2f %8.2f %14.1f %14.1f\n",
                      n, r, am, em, ag, bt, ag / bt, ra / 1024, rb / 1024 }'
  done
done
echo "ratio = agent seconds / bsdtar seconds (agent: process start, loopback download, unpack)"
