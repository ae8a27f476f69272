#!/usr/bin/env bash
# Soak of the release agent (default one hour): deployments, commands, 10 logging programs,
# tunnel traffic and the web page, with RSS, descriptors and threads every 10 s; writes
# build/soak/soak.csv and draws build/soak/soak.png (Debian's python3-matplotlib).
#   bash bench/soak.sh [seconds=3600]
# Needs the container engine and the local registry (scripts/docker-test-env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release  # the release preset, shared by the bench scripts
out=build/soak
py=/usr/bin/python3  # Debian's, where its matplotlib is
if ! $py -c 'import matplotlib' 2>/dev/null && [[ $(id -u) == 0 ]]; then
  # The named alternatives keep apt from choosing python3-scipy for a font tool, which
  # would pull in the Boost headers that conflict with the ones the agent builds with.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends python3-matplotlib \
    python3-munkres python3-defcon python3-unicodedata2 >/dev/null
fi
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target zorvane-agent soak_bench
mkdir -p "$out"
# A small bundle: one script, as a deployment ships it.
$py - "$out/soak.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("run.sh", "#!/bin/sh\necho soak\n")
PY
"$build/bench/soak_bench" "$out/soak.zip" "$out/soak.csv" "${1:-3600}" | tee "$out/soak.txt"
$py bench/soak_plot.py "$out/soak.csv" "$out/soak.png"
echo "curves: $out/soak.png"
