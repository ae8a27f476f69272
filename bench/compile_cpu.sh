#!/usr/bin/env bash
# Compile cost of single translation units: wall time, user and system CPU and peak memory of
# the exact command in <build-dir>/compile_commands.json, ccache bypassed, the object written
# to a scratch file so the build tree is left alone. On a shared machine the user CPU is the
# figure to compare; wall time moves with the load. Needs the precompiled header already
# built when the build uses one (cmake --build ... --target <target>).
# Usage: bash bench/compile_cpu.sh <build-dir> <source>...   (sources relative to the tree)
# Prints one line a source: "<source> wall_s user_s sys_s maxrss_mib", then the sums.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: $0 <build-dir> <source>..." >&2; exit 2; }
build=$(realpath "$1")
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

total_user=0
total_wall=0
for source in "$@"; do
  file=$(realpath "$source")
  entry=$(python3 - "$build/compile_commands.json" "$file" "$scratch/out.o" <<'PY'
import json, shlex, sys
db, file, out = sys.argv[1:]
for e in json.load(open(db)):
    if e["file"] == file:
        args = shlex.split(e["command"])
        i = args.index("-o")
        args[i + 1] = out
        print(e["directory"])
        print(shlex.join(args))
        break
PY
)
  [ -n "$entry" ] || { echo "$source: not in $build/compile_commands.json" >&2; exit 1; }
  dir=$(head -n 1 <<<"$entry")
  cmd=$(tail -n 1 <<<"$entry")
  (cd "$dir" && CCACHE_DISABLE=1 /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" \
    bash -c "$cmd") >/dev/null
  read -r wall user sys rss_kib <"$scratch/time"
  printf '%s %s %s %s %d\n' "$source" "$wall" "$user" "$sys" $((rss_kib / 1024))
  total_user=$(echo "$total_user + $user" | bc)
  total_wall=$(echo "$total_wall + $wall" | bc)
done
echo "sum wall_s $total_wall user_s $total_user"
