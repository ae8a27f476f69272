#!/usr/bin/env bash
# Builds the tsan preset (g++ -fsanitize=thread) and runs the unit and system suites under it.
#
#   scripts/tsan.sh              every test that can run here
#   scripts/tsan.sh -R network   a ctest selection (arguments go to ctest)
#
# What is left out, and why:
# - the "browser" test: headless Chromium driven by node; the agent it talks to is the same
#   binary the system tests run, and Chromium's own threads are not ours to check;
# - tests labelled "docker" run only when the container engine answers (as under asan);
#   without it they skip themselves.
# Suppressions (scripts/tsan.supp) cover only uninstrumented libraries (OpenSSL), each
# explained there. Every report names its test in build/tsan/Testing/Temporary/LastTest.log;
# the summary at the end counts the reports per test.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset tsan >/dev/null
# One job at low priority: this is a second full build on a shared machine.
nice -n 15 cmake --build --preset tsan -j1
status=0
ctest --preset tsan -LE browser -j2 "$@" || status=$?
log=build/tsan/Testing/Temporary/LastTest.log
if [ -f "$log" ]; then
  echo "== ThreadSanitizer reports per test"
  awk '/^[0-9]+\/[0-9]+ Test: /{t=$3} /WARNING: ThreadSanitizer:/{n[t]++} END{for (k in n) print n[k], k}' \
    "$log" | sort -rn
fi
exit $status
