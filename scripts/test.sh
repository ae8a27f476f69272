#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each step says when it starts, and the longer ones how long they took, so a slow run shows
# where its time went.
step() { echo "== +${SECONDS}s: $*"; }
took() { echo "== +${SECONDS}s: $1 took $(( SECONDS - $2 ))s"; }
mkdir -p build

# Everything any later step installs, in one apt run: the steps that then run side by side
# never wait on apt's lock. chromium and playwright-core (which drives it; no browser
# download) for the browser test; the engine, registry and tools for the test image; Podman
# for the real-engine suites' second run; dpkg-dev, systemd, lintian and man-db for the
# package; sudo, wg-quick and the user-space wireguard-go for the real WireGuard system test;
# clang-format-16 for the format check; clang-16 and its runtime (libFuzzer) for the fuzz
# targets; prometheus (with promtool) lints and scrapes the agent's metrics; vde_switch,
# wirefilter and nftables for the bad-link system test.
step "dependencies"
bash scripts/install-deps.sh chromium docker.io docker-registry apache2-utils jq curl \
  podman netavark dpkg-dev systemd lintian man-db sudo wireguard-tools wireguard-go \
  clang-format-16 clang-16 libclang-rt-16-dev prometheus vde-switch vde-wirefilter nftables
command -v npm >/dev/null || bash scripts/install-deps.sh nodejs npm
[ -d tests/web/node_modules/playwright-core ] ||
  (cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

# Every C++ file in git is formatted as .clang-format says; this fails before the long build.
step "format check"
git ls-files -z -- '*.h' '*.cpp' | xargs -0 clang-format-16 --dry-run -Werror ||
  { step "format check FAILED: run clang-format-16 -i on the files above"; exit 1; }

background=()
trap 'for p in "${background[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# Waits for a background step; prints its log, and fails the run when it failed.
finish() {
  local name=$1 pid=$2 log=$3 status=0
  wait "$pid" || status=$?
  background=("${background[@]/#$pid}")
  cat "$log"
  [ "$status" -eq 0 ] || { step "$name FAILED (status $status)"; exit 1; }
  step "$name done"
}

# The engines, image and registry come up while the tests compile: that step mostly waits on
# downloads and dockerd, so it costs the build little. Podman's service comes up after
# Docker's: it takes Docker's image and uses Docker's registry.
step "container engines, test image and registry (in the background)"
( start=$SECONDS
  bash scripts/docker-test-env.sh
  bash scripts/podman-test-env.sh
  took "container engines and test image" "$start" ) >build/docker-test-env.log 2>&1 &
env_pid=$!
background+=("$env_pid")

# Tests run under AddressSanitizer + UndefinedBehaviorSanitizer (with leak checks): the
# coroutine code has already shown use-after-free faults that only they make visible.
step "asan configure"
cmake --preset asan

# The package's release binary shares no object with the asan build. It builds alongside,
# at a lower priority: it takes the cores the asan build leaves idle (link steps, the end of
# each library) and finishes during the tests, instead of adding its whole time after them.
# One job: a third compiler beside the two asan ones stays within a small machine's memory
# (an asan compile of the heaviest sources peaks at about 2 GB).
step "package build (in the background, nice 10, one job)"
( start=$SECONDS
  cmake --preset package >/dev/null
  nice -n 10 cmake --build --preset package -j1
  took "package build" "$start" ) >build/package-build.log 2>&1 &
package_pid=$!
background+=("$package_pid")

step "asan build: libraries, agent and development cloud"
start=$SECONDS
cmake --build --preset asan -j"$(nproc)" --target zorvane-agent zorvane-dev-cloud
took "asan build of the binaries" "$start"
step "asan build: test executables"
start=$SECONDS
cmake --build --preset asan -j"$(nproc)"
took "asan build of the tests" "$start"

# The fuzz targets (clang, a build of their own): 30 s each after the replay of the inputs
# of faults already mended. They start once the asan build is done (a fourth compiler beside
# it would crowd a small machine's memory), at the package build's priority, so that the
# tests keep theirs; five run at a time, so that the runs left after the tests take two
# rounds of 30 s rather than five. Then the rest of the libraries with the same clang, so
# that a clang warning anywhere in the tree fails the run.
step "fuzz targets (in the background, nice 10): build, then 30 s each, five at a time, then every library with clang"
( start=$SECONDS
  FUZZ_BUILD_NICE=0 nice -n 10 bash bench/fuzz.sh --short --jobs 5 --libraries
  took "fuzz build and runs" "$start" ) >build/fuzz.log 2>&1 &
fuzz_pid=$!
background+=("$fuzz_pid")

# ThreadSanitizer over the suites of the code that crosses threads: the blocking pool and the
# log hold (core), the positions writes (positions), TLS and kept connections (net). A build of
# its own (g++ -fsanitize=thread) beside the fuzz targets, at the same priority. Every other
# suite ran clean under it too (scripts/tsan.sh runs them all), but does not fit this run's
# time on two cores: these three suites take about 6 minutes of build at two jobs on a quiet
# machine with no compiler cache. On a fresh 2-core machine the whole run took 30 minutes, and
# this build (13 minutes, started after the asan build, beside the package and fuzz builds)
# was the last step to end.
step "thread sanitizer (in the background, nice 10): core, positions and net suites"
( start=$SECONDS
  TSAN_SUITES="core positions net" TSAN_JOBS=2 TSAN_BUILD_NICE=0 nice -n 10 bash scripts/tsan.sh
  took "thread sanitizer build and runs" "$start" ) >build/tsan.log 2>&1 &
tsan_pid=$!
background+=("$tsan_pid")

step "waiting for the container engines and test image"
finish "container engines and test image" "$env_pid" build/docker-test-env.log
step "tests"
start=$SECONDS
ctest --preset asan -j"$(( $(nproc) * 2 ))"
took "tests" "$start"

# The Debian package: built (already, above), inspected, installed and started as its
# systemd unit says.
step "waiting for the package build"
finish "package build" "$package_pid" build/package-build.log
step "Debian package"
start=$SECONDS
bash packaging/test-deb.sh
took "package test" "$start"
step "waiting for the fuzz targets"
finish "fuzz targets" "$fuzz_pid" build/fuzz.log
step "waiting for the thread sanitizer"
finish "thread sanitizer" "$tsan_pid" build/tsan.log
step "done"
