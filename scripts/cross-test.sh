#!/usr/bin/env bash
# Cross-builds the agent and the unit test executables that need neither the container engine
# nor a browser for an ARM architecture, runs each test executable under qemu's user-mode
# emulator (no binfmt registration needed), then starts the emulated agent once against a
# natively built dev cloud: it must come online and answer /state on its local port.
# Exits non-zero on any failure. Slow (a full build per architecture): not part of CI.
#   Usage: bash scripts/cross-test.sh arm64|armhf
#   ZORVANE_CROSS_JOBS   build jobs (1)      ZORVANE_CROSS_SUITES  test executables to run
#   ZORVANE_CROSS_AGENT=0  skip the run against the dev cloud
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
arch=${1:?usage: cross-test.sh arm64|armhf}
case "$arch" in
  arm64) qemu=qemu-aarch64-static ;;
  armhf) qemu=qemu-arm-static ;;
  *) echo "unknown architecture: $arch (arm64 or armhf)" >&2; exit 2 ;;
esac
jobs=${ZORVANE_CROSS_JOBS:-1}
# The areas whose tests carry neither the docker nor the browser label (tests/CMakeLists.txt),
# and the programs area without its real-engine tests (name=gtest filter): its bundle tests
# read archive files past 4 GiB, where 32-bit sizes bite.
# Left out because qemu's user mode cannot run them, not because of the target: death tests
# (every suite named *DeathTest, in every executable) in gtest's threadsafe style re-execute
# the test binary, which without binfmt the kernel refuses (ENOEXEC); and qemu runs
# posix_spawn's vfork as a plain fork, so an exec that fails in the child (a missing program)
# is reported as a start with exit status 127. A suite's own filter here holds only
# exclusions ("=-A.*:B.c").
no_death_tests='*DeathTest.*'
read -r -a suites <<<"${ZORVANE_CROSS_SUITES:-core_tests=-ProcessTest.CapturesOutputsAndStatusAndReportsMissingPrograms positions_tests net_tests cloud_tests=-SystemInfoTest.UnameRunsAgainOnlyWhenTheProgramChanges queue_tests channels_tests network_tests control_tests app_tests programs_tests=-Deployment.*:ProgramStateEngineTest.*}"
targets=()
for suite in "${suites[@]}"; do targets+=("${suite%%=*}"); done
step() { echo "== +${SECONDS}s: $*"; }

step "dependencies ($arch)"
bash scripts/cross-deps.sh "$arch"
bash scripts/install-deps.sh curl

step "cross build ($arch, -j$jobs)"
preset=cross-$arch
BIN=$ROOT/build/$preset
cmake --preset "$preset" >/dev/null
nice -n 10 cmake --build "$BIN" -j"$jobs" --target zorvane-agent zorvane-busy-writer "${targets[@]}"

# --- unit tests under the emulator -----------------------------------------------------------
passed=0
failed=0
skipped=0
failed_suites=()
for entry in "${suites[@]}"; do
  suite=${entry%%=*}
  filter=("--gtest_filter=-$no_death_tests")
  [ "$entry" = "$suite" ] || filter=("--gtest_filter=-$no_death_tests:${entry#*=-}")
  exe=$(find "$BIN/tests" -maxdepth 1 -name "$suite" -type f | head -n 1)
  [ -n "$exe" ] || { echo "no test executable $suite"; failed_suites+=("$suite"); continue; }
  step "$suite under $qemu"
  log=$BIN/test-output/$suite.log
  mkdir -p "$(dirname "$log")"
  rc=0
  # The test binaries find their fixtures relative to the tree, as under ctest.
  (cd "$BIN/tests" && "$qemu" "$exe" --gtest_brief=1 "${filter[@]}") >"$log" 2>&1 || rc=$?
  # --gtest_brief prints one "[  FAILED  ] Suite.Name (N ms)" line per failed test.
  p=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
  p=${p:-0}
  f=$(grep -c '^\[  FAILED  \] .* ([0-9]* ms)$' "$log" || true)
  sk=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
  sk=${sk:-0}
  grep '^\[  FAILED  \] .* ([0-9]* ms)$' "$log" || true
  echo "$suite: $p passed, $f failed, $sk skipped (exit $rc; log $log)"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + sk))
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    tail -n 20 "$log"
    failed_suites+=("$suite")
  fi
  [ "$f" -eq 0 ] || failed_suites+=("$suite")
done

# --- the emulated agent against the dev cloud ------------------------------------------------
agent_ok=skipped
if [ "${ZORVANE_CROSS_AGENT:-1}" != 0 ]; then
  step "native dev cloud"
  cloud_preset=${ZORVANE_CROSS_CLOUD_PRESET:-asan}
  cmake --preset "$cloud_preset" >/dev/null
  nice -n 10 cmake --build "build/$cloud_preset" -j"$jobs" --target zorvane-dev-cloud
  RUN=$BIN/run
  STATE=$RUN/dev-cloud
  PORT=${ZORVANE_HTTP_PORT:-$((20000 + RANDOM % 20000))}
  DC=("$ROOT/build/$cloud_preset/zorvane-dev-cloud" --state "$STATE")
  rm -rf "$RUN"
  mkdir -p "$RUN/agent/config" "$RUN/agent/programs" "$RUN/agent/wireguard" "$RUN/stubs" "$STATE"
  printf 'agent_id: "%s-agent"\nagent_secret: "%s-agent-secret"\nhttp_port: %s\n' \
    "$arch" "$arch" "$PORT" >"$RUN/agent/config/default.yml"
  for tool in wg-quick sysctl; do printf '#!/bin/sh\nexit 0\n' >"$RUN/stubs/$tool"; done
  printf '#!/bin/sh\nexec "$@"\n' >"$RUN/stubs/sudo"
  chmod +x "$RUN/stubs/"*

  CLOUD_PID=""
  AGENT_PID=""
  stop_all() {
    [ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null || true
    [ -n "$CLOUD_PID" ] && kill -TERM "$CLOUD_PID" 2>/dev/null && wait "$CLOUD_PID" 2>/dev/null || true
    AGENT_PID=""
    CLOUD_PID=""
  }
  trap stop_all EXIT
  "${DC[@]}" serve --forward-url "http://127.0.0.1:$PORT" >"$RUN/dev-cloud.log" 2>&1 &
  CLOUD_PID=$!
  for _ in $(seq 1 200); do [ -f "$STATE/control.json" ] && break; sleep 0.1; done
  [ -f "$STATE/control.json" ] || { cat "$RUN/dev-cloud.log"; echo "The dev cloud did not start."; exit 1; }
  (
    # shellcheck disable=SC1091
    source "$STATE/agent.env"
    cd "$RUN/agent"
    export PATH="$RUN/stubs:$PATH" ZORVANE_PROGRAMS_DIR="$RUN/agent/programs" \
      ZORVANE_WIREGUARD_DIR="$RUN/agent/wireguard"
    exec "$qemu" "$BIN/zorvane-agent" start
  ) >"$RUN/agent.log" 2>&1 &
  AGENT_PID=$!
  step "emulated $arch agent started (log $RUN/agent.log); waiting until it is online"
  agent_ok=no
  for _ in $(seq 1 120); do
    if "${DC[@]}" state --json 2>/dev/null | grep -q '"online":true'; then agent_ok=online; break; fi
    kill -0 "$AGENT_PID" 2>/dev/null || break
    sleep 1
  done
  if [ "$agent_ok" = online ]; then
    "${DC[@]}" state | head -n 1
    echo "\$ curl http://127.0.0.1:$PORT/state"
    if body=$(curl -sf --max-time 10 "http://127.0.0.1:$PORT/state"); then
      echo "$body"
      agent_ok=yes
    else
      echo "/state did not answer"
    fi
  fi
  stop_all
  trap - EXIT
  if [ "$agent_ok" != yes ]; then
    tail -n 30 "$RUN/agent.log"
    echo "The emulated agent did not come online and answer /state."
  fi
  file -b "$BIN/zorvane-agent" 2>/dev/null || true
fi

step "done"
echo "$arch: agent online and /state answered: $agent_ok"
[ ${#failed_suites[@]} -eq 0 ] || echo "$arch: failing suites: ${failed_suites[*]}"
echo "cross-$arch: $passed passed, $failed failed, $skipped skipped"
[ ${#failed_suites[@]} -eq 0 ] && [ "$failed" -eq 0 ] && [ "$agent_ok" != no ] && [ "$agent_ok" != "online" ]
