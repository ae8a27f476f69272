#!/usr/bin/env bash
# Builds the tsan preset (g++ -fsanitize=thread) and runs the unit and system suites under it.
#
#   scripts/tsan.sh              every test that can run here
#   scripts/tsan.sh -R network   a ctest selection (arguments go to ctest)
#   TSAN_SUITES="core net" scripts/tsan.sh
#                                builds only those areas' test executables and runs their
#                                suites (the test command's job, see scripts/test.sh)
# TSAN_JOBS (default 1) and TSAN_BUILD_NICE (default 15) set the build's jobs and priority.
#
# What is left out, and why:
# - the "browser" test: headless Chromium driven by node; the agent it talks to is the same
#   binary the system tests run, and Chromium's own threads are not ours to check;
# - tests labelled "docker" run only when the container engine answers (as under asan);
#   without it they skip themselves.
# The preset passes -Wno-tsan: g++ 12 warns (an error under -Werror) that TSan does not model
# the atomic_thread_fence in Asio's fenced blocks; Asio hands a handler between threads
# through its scheduler's mutex as well, which TSan does see (where it does not, the one
# report that showed is suppressed, see scripts/tsan.supp). -Wno-mismatched-new-delete: at
# -O1 g++ 12 takes Asio's coroutine frame allocator for a mismatched pair, the false positive
# that release builds silence too (src/programs/deployment.cpp failed the build with it).
# Suppressions (scripts/tsan.supp) may cover only code that is not ours, each explained there.
#
# Reports go to files, not to stderr (log_path in the preset's TSAN_OPTIONS): the agent's
# stderr is a file in a test's temporary folder that the test reads and then deletes, and a
# report there would be lost or taken for the agent's own output. Each file is
# build/tsan/tsan-report.<executable>.<pid>; a test binary with a report also exits with 66,
# so ctest names the failing test. The summary at the end counts the reports per file and
# per place.
#
# Times measured on a 2-core machine (for picking what CI runs): the whole preset about 23 min
# at -j2 (nice 10, beside a soak); every test but the browser test and the engine restart,
# 336, in 392 s at ctest -j2. With no compiler cache, core_tests, positions_tests and
# net_tests with what they link take 372 s at -j2 on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
cmake --preset tsan >/dev/null
targets=() selection=(-LE browser)
if [ -n "${TSAN_SUITES:-}" ]; then
  read -ra suites <<<"$TSAN_SUITES"
  for s in "${suites[@]}"; do targets+=(--target "${s}_tests"); done
  selection=(-L "^($(IFS='|'; echo "${suites[*]}"))\$")
fi
# By default one job at low priority: this is a second full build on a shared machine.
nice -n "${TSAN_BUILD_NICE:-15}" cmake --build --preset tsan -j"${TSAN_JOBS:-1}" "${targets[@]}"
built=$(date +%s)
rm -f build/tsan/tsan-report.*
status=0
ctest --preset tsan "${selection[@]}" -j2 "$@" || status=$?
finished=$(date +%s)

echo "== ThreadSanitizer reports per process"
shopt -s nullglob
reports=(build/tsan/tsan-report.*)
if [ ${#reports[@]} -eq 0 ]; then
  echo "none"
else
  # A file may hold only a fatal ERROR, which neither count sees: grep finding nothing is fine.
  { grep -Hc '^WARNING: ThreadSanitizer:' "${reports[@]}" || true; } | sort -t: -k2 -rn
  echo "== ThreadSanitizer reports per place"
  { grep -h '^SUMMARY: ThreadSanitizer:' "${reports[@]}" || true; } | sort | uniq -c | sort -rn
  status=1
fi
echo "== build $((built - started)) s, tests $((finished - built)) s"
exit $status
