#!/usr/bin/env bash
# Builds the agent and the dev cloud, starts the dev cloud and the agent against it (the agent
# works in run/agent/, with stubs for the tools that would change the host), waits until the
# agent is online and, when a container engine is reachable, deploys examples/hello and shows
# its build log and output. Ctrl-C stops both.
#   ZORVANE_RUN_PRESET  build preset (release)        ZORVANE_HTTP_PORT  agent's local page (8523)
#   ZORVANE_RUN_ENGINE=0  skip the sample deployment
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PRESET=${ZORVANE_RUN_PRESET:-release}
PORT=${ZORVANE_HTTP_PORT:-8523}
RUN=$ROOT/run
STATE=$RUN/dev-cloud

bash scripts/install-deps.sh
cmake --preset "$PRESET" >/dev/null
cmake --build "build/$PRESET" -j"$(nproc)" --target zorvane-agent zorvane-dev-cloud
BIN=$ROOT/build/$PRESET
DC=("$BIN/zorvane-dev-cloud" --state "$STATE")

# The agent's scratch folder and the stubs that stand in for privileged tools.
mkdir -p "$RUN/agent/config" "$RUN/agent/programs" "$RUN/agent/wireguard" "$RUN/stubs" "$STATE"
cat >"$RUN/agent/config/default.yml" <<YML
agent_id: "dev-agent"
agent_secret: "dev-agent-secret"
http_port: $PORT
YML
for tool in wg-quick sysctl; do
  printf '#!/bin/sh\n# Stub: the dev run changes nothing on the host.\necho "%s $*" >>"%s/stubs/calls.log"\nexit 0\n' \
    "$tool" "$RUN" >"$RUN/stubs/$tool"
done
printf '#!/bin/sh\n# Stub: runs the (stubbed) command without privileges.\nexec "$@"\n' >"$RUN/stubs/sudo"
chmod +x "$RUN/stubs/"*

CLOUD_PID=""
AGENT_PID=""
stop_all() {
  trap - INT TERM EXIT
  echo
  echo "Stopping the agent and the dev cloud..."
  [ -n "$AGENT_PID" ] && kill -TERM "$AGENT_PID" 2>/dev/null && wait "$AGENT_PID" 2>/dev/null || true
  [ -n "$CLOUD_PID" ] && kill -TERM "$CLOUD_PID" 2>/dev/null && wait "$CLOUD_PID" 2>/dev/null || true
  echo "Stopped. Logs: $RUN/agent.log, $RUN/dev-cloud.log"
}
trap 'stop_all; exit 130' INT TERM
trap stop_all EXIT

rm -f "$STATE/control.json"
"${DC[@]}" serve --forward-url "http://127.0.0.1:$PORT" >"$RUN/dev-cloud.log" 2>&1 &
CLOUD_PID=$!
for _ in $(seq 1 100); do [ -f "$STATE/control.json" ] && break; sleep 0.1; done
[ -f "$STATE/control.json" ] || { cat "$RUN/dev-cloud.log"; echo "The dev cloud did not start."; exit 1; }
echo "== dev cloud up (log: $RUN/dev-cloud.log); the agent gets:"
sed 's/^/   /' "$STATE/agent.env"

(
  # shellcheck disable=SC1091
  source "$STATE/agent.env"
  cd "$RUN/agent"
  export PATH="$RUN/stubs:$PATH" ZORVANE_PROGRAMS_DIR="$RUN/agent/programs" \
    ZORVANE_WIREGUARD_DIR="$RUN/agent/wireguard"
  exec "$BIN/zorvane-agent" start
) >"$RUN/agent.log" 2>&1 &
AGENT_PID=$!
echo "== agent started in $RUN/agent (log: $RUN/agent.log); waiting until it is online..."
online=0
for _ in $(seq 1 60); do
  if "${DC[@]}" state --json 2>/dev/null | grep -q '"online":true'; then online=1; break; fi
  kill -0 "$AGENT_PID" 2>/dev/null || break
  sleep 1
done
if [ "$online" != 1 ]; then
  tail -n 20 "$RUN/agent.log"
  echo "The agent did not come online."
  exit 1
fi
"${DC[@]}" state | head -n 1

engine_answers() { curl -sf --max-time 3 --unix-socket /var/run/docker.sock http://localhost/_ping >/dev/null 2>&1; }
if [ "${ZORVANE_RUN_ENGINE:-1}" != 0 ]; then
  if ! engine_answers || [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 http://127.0.0.1:5055/v2/ || true)" != 401 ]; then
    if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
      echo "== bringing up the container engine and the local registry (scripts/docker-test-env.sh)"
      SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
      $SUDO bash scripts/docker-test-env.sh | sed 's/^/   /' || true
    fi
  fi
fi
if [ "${ZORVANE_RUN_ENGINE:-1}" != 0 ] && engine_answers; then
  echo "== deploying examples/hello (busybox from the local registry + the bundle folder)"
  echo "\$ zorvane-dev-cloud deploy examples/hello/manifest.json"
  "${DC[@]}" deploy examples/hello/manifest.json || true
  # Long enough for the container's own first line: a restarted log follower waits 6 s
  # before it reads, and a batch leaves within a second.
  echo "\$ zorvane-dev-cloud logs -f hello    (for 10 s)"
  timeout -s INT 10 "${DC[@]}" logs -f hello || true
  echo "\$ zorvane-dev-cloud overview"
  "${DC[@]}" overview || true
else
  echo "== no container engine answers on /var/run/docker.sock: no sample deployment"
  echo "   (bash scripts/docker-test-env.sh brings one up with a local registry)"
fi
echo "\$ zorvane-dev-cloud tunnel GET /state    (the agent's local page, through the tunnel)"
"${DC[@]}" tunnel GET /state || true

cat <<TXT

== The agent is online. Try, in another terminal:
   export ZORVANE_DEV_CLOUD_STATE=$STATE
   alias zdc=$BIN/zorvane-dev-cloud
   zdc state                      everything the dev cloud was told
   zdc deploy examples/hello/manifest.json
   zdc logs -f hello              the program's output as it arrives
   zdc stop hello | zdc start hello | zdc remove hello
   zdc overview                   ask the agent for its program state
   zdc builds [build-1]           build logs
   zdc wireguard                  push the latest WireGuard configuration
   zdc tunnel GET /apps           an HTTP request through the agent's tunnel
   zdc --help, zdc <command> --help
   The agent's local page: http://127.0.0.1:$PORT/
   Logs: $RUN/agent.log, $RUN/dev-cloud.log
Ctrl-C stops both.
TXT
wait "$AGENT_PID" || true
