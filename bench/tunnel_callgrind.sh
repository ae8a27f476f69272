#!/usr/bin/env bash
# Instructions the agent runs per tunnelled small GET (callgrind, whole process): the
# difference between a run of 4,000 and one of 1,000 requests, divided by 3,000, so that
# start-up and connection set-up cancel out. Unlike CPU time it hardly moves with the
# machine's load, so it shows what a change to the request path buys.
#   bash bench/tunnel_callgrind.sh [agent binary=build/release/zorvane-agent]
# The callgrind files stay in $TUNNEL_CALLGRIND_DIR (default: a fresh folder under /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
if ! command -v valgrind >/dev/null && [[ $(id -u) == 0 ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends valgrind >/dev/null
fi
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent tunnel_bench >/dev/null
agent=$(realpath "${1:-$build/zorvane-agent}")
out=${TUNNEL_CALLGRIND_DIR:-$(mktemp -d /tmp/tunnel-callgrind.XXXXXX)}
mkdir -p "$out"
wrapper="$out/agent-under-callgrind.sh"
cat >"$wrapper" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --log-file="$out/valgrind-\$\$.log" \
  --callgrind-out-file="\$TUNNEL_CALLGRIND_OUT" "$agent" "\$@"
EOF
chmod +x "$wrapper"
total() { awk '/^(summary|totals):/ {print $2; exit}' "$1"; }
for n in 1000 4000; do
  TUNNEL_CALLGRIND_OUT="$out/agent-$n.out" AGENT_BIN="$wrapper" TUNNEL_BENCH_SMALL_ONLY=1 \
    TUNNEL_BENCH_TERM=1 NGINX=/nonexistent "$build/bench/tunnel_bench" "$n" >"$out/bench-$n.log" 2>&1 || {
    echo "the run of $n requests failed: $out/bench-$n.log" >&2
    exit 1
  }
done
a=$(total "$out/agent-1000.out")
b=$(total "$out/agent-4000.out")
echo "instructions: $a (1,000 requests), $b (4,000 requests)"
echo "per request: $(((b - a) / 3000))   (files in $out)"
