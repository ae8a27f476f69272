#!/usr/bin/env bash
# Brings up the second engine the container-engine tests run against: Podman's service with
# its Docker-compatible API on $SOCK, the busybox test image, and that image in the local
# registry (the one scripts/docker-test-env.sh runs, which must have run first). Leaves
# dockerd and the registry as they are. Idempotent, and quick when everything is up. Root.
set -euo pipefail
cd "$(dirname "$0")/.."

STATE_DIR=/tmp/zorvane-test-env
SOCK=/run/zorvane-test/podman.sock
IMAGE=zorvane-test/busybox:latest
REGISTRY=127.0.0.1:5055
REGISTRY_USER=zvn-test
REGISTRY_PASSWORD=zvn-test-secret
DOCKER_WRAPPER=/usr/local/libexec/zorvane-test/runc-capfilter
WRAPPER=/usr/local/libexec/zorvane-test/runc-podman
CONF=/etc/containers/containers.conf.d/zorvane-test.conf
REGISTRIES_CONF=/etc/containers/registries.conf.d/zorvane-test.conf
SERVICE_LOG=/tmp/zorvane-podman.log

say() { echo "podman-test-env: $*"; }

bash scripts/install-deps.sh podman netavark jq curl

pm() { timeout 120 podman "$@"; }

engine_answers() {
  curl -sf --max-time 3 --unix-socket "$SOCK" http://localhost/_ping >/dev/null 2>&1
}

# --- test runtime ------------------------------------------------------------------------
# Podman asks for rlimits (open files, processes) above what a sandbox without
# CAP_SYS_RESOURCE may raise, and runc then fails with "error setting rlimits". For tests
# only: a runtime that drops those from the bundle, then hands over to the Docker env's
# capability filter when that one was needed here, else to runc.
mkdir -p "$(dirname "$WRAPPER")"
cat >"$WRAPPER.new" <<EOF
#!/bin/bash
# Test-only runtime: removes from the OCI bundle every rlimit whose hard limit is above this
# process's own, then runs the next runtime with the original arguments.
next=runc
[ -x "$DOCKER_WRAPPER" ] && next="$DOCKER_WRAPPER"
EOF
cat >>"$WRAPPER.new" <<'EOF'
bundle=""
prev=""
for a in "$@"; do
  case "$prev" in --bundle|-b) bundle="$a" ;; esac
  case "$a" in --bundle=*) bundle="${a#--bundle=}" ;; esac
  prev="$a"
done
if [ -n "$bundle" ] && [ -f "$bundle/config.json" ]; then
  # {"RLIMIT_NOFILE": 20000, ...}; an unlimited hard limit allows anything (null).
  limits=$(prlimit --pid $$ --raw --noheadings --output RESOURCE,HARD |
    jq -R -s 'split("\n") | map(select(length > 0) | split(" ") | map(select(length > 0)))
      | map({key: ("RLIMIT_" + .[0]), value: (if .[1] == "unlimited" then null else (.[1] | tonumber) end)})
      | from_entries')
  tmp="$bundle/config.json.rlimits"
  jq --argjson max "$limits" \
    'if .process.rlimits then .process.rlimits |= map(select(($max[.type] // null) == null or .hard <= $max[.type])) else . end' \
    "$bundle/config.json" >"$tmp" && mv "$tmp" "$bundle/config.json"
fi
exec "$next" "$@"
EOF
chmod 0755 "$WRAPPER.new"
mv "$WRAPPER.new" "$WRAPPER"

mkdir -p "$(dirname "$CONF")" "$(dirname "$REGISTRIES_CONF")"
conf_before=$(cat "$CONF" "$REGISTRIES_CONF" 2>/dev/null || true)
cat >"$CONF" <<EOF
# Written by the agent's scripts/podman-test-env.sh, for its tests only.
[engine]
runtime = "zvn-podman"

[engine.runtimes]
zvn-podman = ["$WRAPPER"]
EOF
# The local registry speaks plain HTTP.
cat >"$REGISTRIES_CONF" <<EOF
# Written by the agent's scripts/podman-test-env.sh, for its tests only.
[[registry]]
location = "$REGISTRY"
insecure = true
EOF
conf_after=$(cat "$CONF" "$REGISTRIES_CONF")

# --- service -------------------------------------------------------------------------------
service_pid_file=$STATE_DIR/podman-service.pid
if engine_answers && [ "$conf_before" = "$conf_after" ]; then
  say "podman already answers on $SOCK"
else
  if pid=$(cat "$service_pid_file" 2>/dev/null) && kill -0 "$pid" 2>/dev/null; then
    say "restarting podman's service (pid $pid) for its new configuration"
    kill "$pid"
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
  fi
  mkdir -p "$(dirname "$SOCK")" "$STATE_DIR"
  rm -f "$SOCK"
  say "starting podman system service on $SOCK (log: $SERVICE_LOG)"
  nohup podman system service --time=0 "unix://$SOCK" >>"$SERVICE_LOG" 2>&1 </dev/null &
  echo $! >"$service_pid_file"
  for _ in $(seq 1 60); do
    engine_answers && break
    sleep 1
  done
  if ! engine_answers; then
    say "podman did not answer within 60 s; last lines of $SERVICE_LOG:"
    tail -n 20 "$SERVICE_LOG" || true
    exit 1
  fi
  say "podman answers on $SOCK"
fi

# --- image ---------------------------------------------------------------------------------
# The Docker env's image, so that both engines run the very same one. Podman names what it
# loads localhost/<name>; the compat API finds it under the plain name too.
if pm image exists "$IMAGE"; then
  say "image $IMAGE present"
else
  say "importing $IMAGE from the Docker engine"
  DOCKER=docker
  [ -x /usr/bin/docker ] && DOCKER=/usr/bin/docker
  timeout 120 "$DOCKER" save "$IMAGE" | pm load -q >/dev/null
  say "image $IMAGE imported"
fi

if out=$(pm run --rm --privileged --network host "$IMAGE" true 2>&1); then
  say "privileged host-network containers start"
else
  say "privileged container probe failed: $out"
  exit 1
fi

# --- registry ------------------------------------------------------------------------------
# A pull through the insecure setting shows the tests' pulls will work; the push (podman's
# own: the compat API's login ignores the insecure setting) only fills a registry without it.
creds="$REGISTRY_USER:$REGISTRY_PASSWORD"
if pm pull -q --creds "$creds" "$REGISTRY/$IMAGE" >/dev/null 2>&1; then
  say "registry $REGISTRY holds $IMAGE"
else
  say "pushing $IMAGE to $REGISTRY"
  if ! pm push -q --creds "$creds" "$IMAGE" "docker://$REGISTRY/$IMAGE"; then
    say "cannot push to $REGISTRY: scripts/docker-test-env.sh runs the registry"
    exit 1
  fi
  say "pushed $REGISTRY/$IMAGE"
fi
say "ready (DOCKER_HOST=unix://$SOCK)"
