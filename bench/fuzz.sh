#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang-16) and runs each one.
#
#   bench/fuzz.sh                 each target for 10 million executions (at most an hour each)
#   bench/fuzz.sh --short         each target for 30 s (what CI could afford)
#   bench/fuzz.sh --time 300 log_stream zip_directory    chosen targets, 300 s each
#   bench/fuzz.sh --short --jobs 2                        two targets at a time
#   bench/fuzz.sh --short --libraries     then every library with the same compiler (CI), so
#                                         that a clang warning anywhere fails the run
#
# Each target first replays fuzz/regressions/<target>/ (inputs of faults already mended),
# then fuzzes from fuzz/corpus/<target>/ plus a working corpus under build/fuzz/. A crash
# leaves its input in build/fuzz/artifacts/<target>/ and makes the script exit non-zero.
# Prints one line per target: executions, seconds, executions per second, result.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
max_time=3600
jobs=1
libraries=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --short) runs=-1; max_time=30 ;;
    --time) runs=-1; max_time="$2"; shift ;;
    --runs) runs="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --libraries) libraries=1 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
all=(envelope command manifest channel_grants tunnel_message positions zip_directory log_stream
  engine_json tunnel_http_reply)
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

bash scripts/install-deps.sh clang-16 libclang-rt-16-dev
cmake --preset fuzz >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
# Full clang builds of what the targets need: one job, low priority (shared machines;
# FUZZ_BUILD_NICE sets how much lower than the script itself).
nice -n "${FUZZ_BUILD_NICE:-15}" cmake --build --preset fuzz -j1 --target "${build_targets[@]}"

out=build/fuzz/runs
mkdir -p "$out"
# Fuzzes one target; its result line goes to $out/<target>.result, and its status is the
# target's result, so that several can run at once and still be reported in order.
run_target() {
  local t=$1 bin=build/fuzz/fuzz/fuzz_$1 artifacts=build/fuzz/artifacts/$1
  local work=build/fuzz/corpus/$1 log="$out/$1.log" result="$out/$1.result"
  mkdir -p "$artifacts" "$work"
  if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
    if ! "$bin" fuzz/regressions/"$t"/* >"$out/$t.regressions.log" 2>&1; then
      printf '%-16s %12s %8s %10s  %s\n' "$t" - - - "REGRESSION (see $out/$t.regressions.log)" \
        >"$result"
      return 1
    fi
  fi
  # The agent's own log lines (the command target logs each unreadable command) are dropped;
  # the sanitizers' reports and libFuzzer's lines are kept.
  local status=0
  "$bin" -runs="$runs" -max_total_time="$max_time" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" 2>&1 |
    grep -av ' \[Zorvane Agent\] ' >"$log" || true
  status=${PIPESTATUS[0]}
  local execs secs rate outcome=ok
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ]; then
    outcome="CRASH (status $status; $(ls "$artifacts" | head -1); see $log)"
  fi
  printf '%-16s %12s %8s %10s  %s\n' "$t" "${execs:-?}" "${secs:-?}" "${rate:-?}" "$outcome" \
    >"$result"
  [ "$status" -eq 0 ]
}

rm -f "$out"/*.result
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait
# The result lines decide: a target that left none (killed) fails the run as well.
failed=0
printf '%-16s %12s %8s %10s  %s\n' target executions seconds exec/s result
for t in "${targets[@]}"; do
  if [ -f "$out/$t.result" ]; then cat "$out/$t.result"; else echo "$t: no result"; fi
  grep -q ' ok$' "$out/$t.result" 2>/dev/null || failed=1
done
# After the runs, so that they are not held up: the rest of the libraries beside what the
# targets needed, one job at the same priority as their build.
if [ "$libraries" -eq 1 ]; then
  start=$SECONDS
  if nice -n "${FUZZ_BUILD_NICE:-15}" cmake --build --preset fuzz-libraries -j1; then
    echo "clang build of every library: warning-free ($((SECONDS - start)) s)"
  else
    echo "clang build of every library FAILED"
    failed=1
  fi
fi
exit $failed
