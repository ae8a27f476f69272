#!/usr/bin/env bash
# Brings up what the container-engine tests use: a running engine on /var/run/docker.sock,
# a tiny busybox image, and a local registry with password auth holding that image.
# Idempotent, and quick when everything is already up. Needs root (apt, dockerd).
set -euo pipefail
cd "$(dirname "$0")/.."

STATE_DIR=/tmp/zorvane-test-env
SOCK=/var/run/docker.sock
IMAGE=zorvane-test/busybox:latest
REGISTRY=127.0.0.1:5055
REGISTRY_USER=zvn-test
REGISTRY_PASSWORD=zvn-test-secret
WRAPPER=/usr/local/libexec/zorvane-test/runc-capfilter
DOCKERD_LOG=/tmp/zorvane-dockerd.log

say() { echo "docker-test-env: $*"; }

bash scripts/install-deps.sh docker.io docker-registry apache2-utils jq curl

# Debian's client matches Debian's engine; another client earlier in PATH may not.
DOCKER=docker
[ -x /usr/bin/docker ] && DOCKER=/usr/bin/docker
dk() { timeout 120 "$DOCKER" "$@"; }

engine_answers() {
  curl -sf --max-time 3 --unix-socket "$SOCK" http://localhost/_ping >/dev/null 2>&1
}

wait_for_engine() {
  for _ in $(seq 1 60); do
    engine_answers && return 0
    sleep 1
  done
  say "the engine did not answer within 60 s; last lines of $DOCKERD_LOG:"
  tail -n 20 "$DOCKERD_LOG" || true
  return 1
}

start_dockerd() {
  say "starting dockerd (log: $DOCKERD_LOG)"
  nohup dockerd >>"$DOCKERD_LOG" 2>&1 </dev/null &
  wait_for_engine
  say "engine answers on $SOCK"
}

stop_dockerd() {
  local pid
  pid=$(cat /var/run/docker.pid 2>/dev/null || true)
  [ -n "$pid" ] || { say "no /var/run/docker.pid: cannot restart the engine"; return 1; }
  say "stopping dockerd (pid $pid)"
  kill "$pid"
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 1
  done
  say "dockerd did not stop within 30 s"
  return 1
}

restart_engine() {
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet docker 2>/dev/null; then
    say "restarting the engine through systemd"
    systemctl restart docker
    wait_for_engine
  else
    stop_dockerd
    start_dockerd
  fi
}

# --- engine -------------------------------------------------------------------------
if engine_answers; then
  say "engine already answers on $SOCK"
else
  start_dockerd
fi

# The image's one binary, the static busybox, unpacked from its package file and kept in
# $STATE_DIR. Installing the package would remove Debian's dynamic busybox, and with it gone
# the machine rebuilds its initramfs: minutes of a run spent on nothing the tests use.
static_busybox() {
  local cached=$STATE_DIR/busybox dl
  if [ ! -x "$cached" ]; then
    dl=$(mktemp -d)
    # apt-get download works as an unprivileged user would when the folder is theirs.
    chmod 0777 "$dl"
    if ! (cd "$dl" && apt-get download -qq busybox-static >/dev/null 2>&1); then
      apt-get update -qq
      (cd "$dl" && apt-get download -qq busybox-static >/dev/null)
    fi
    dpkg-deb -x "$dl"/busybox-static_*.deb "$dl/root"
    mkdir -p "$STATE_DIR"
    install -m 0755 "$dl/root/bin/busybox" "$cached.new"
    rm -rf "$dl"
    # A dynamic binary would not start in an image with no libraries.
    if readelf -l "$cached.new" | grep -q 'INTERP'; then
      say "$cached.new is not a static binary" >&2
      return 1
    fi
    mv "$cached.new" "$cached"
  fi
  echo "$cached"
}

# --- image ----------------------------------------------------------------------------
if dk image inspect "$IMAGE" >/dev/null 2>&1; then
  say "image $IMAGE present"
else
  say "building $IMAGE from busybox-static's binary"
  busybox=$(static_busybox)
  rootfs=$(mktemp -d)
  trap 'rm -rf "$rootfs"' EXIT
  mkdir -p "$rootfs/bin" "$rootfs/tmp" "$rootfs/usr/src/app"
  cp "$busybox" "$rootfs/bin/busybox"
  for applet in sh sleep echo cat ls true false date mkdir rm touch env; do
    ln -s busybox "$rootfs/bin/$applet"
  done
  # The default command prints one line, then idles until told to stop.
  tar -C "$rootfs" -c . | dk import \
    -c 'ENV PATH=/bin' \
    -c 'CMD ["/bin/sh", "-c", "echo zorvane test container up; trap \"exit 0\" TERM; while true; do sleep 1; done"]' \
    - "$IMAGE" >/dev/null
  rm -rf "$rootfs"
  trap - EXIT
  say "image $IMAGE built"
fi

# --- privileged host-network containers ---------------------------------------------------
privileged_probe() {
  dk run --rm --privileged --network host "$IMAGE" true 2>&1
}

if probe_out=$(privileged_probe); then
  say "privileged host-network containers start"
elif grep -q "apply caps" <<<"$probe_out"; then
  # This sandbox lacks some capabilities in its bounding set, so runc cannot grant what
  # --privileged asks for. For tests only: a runtime that drops those from the bundle.
  say "privileged containers fail here ($probe_out)"
  say "registering the capability-filtering runtime wrapper $WRAPPER"
  mkdir -p "$(dirname "$WRAPPER")"
  cat >"$WRAPPER" <<'EOF'
#!/bin/bash
# Test-only runtime: removes from the OCI bundle every capability outside this process's
# bounding set, then runs runc with the original arguments.
names=(CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL
  CAP_SETGID CAP_SETUID CAP_SETPCAP CAP_LINUX_IMMUTABLE CAP_NET_BIND_SERVICE
  CAP_NET_BROADCAST CAP_NET_ADMIN CAP_NET_RAW CAP_IPC_LOCK CAP_IPC_OWNER CAP_SYS_MODULE
  CAP_SYS_RAWIO CAP_SYS_CHROOT CAP_SYS_PTRACE CAP_SYS_PACCT CAP_SYS_ADMIN CAP_SYS_BOOT
  CAP_SYS_NICE CAP_SYS_RESOURCE CAP_SYS_TIME CAP_SYS_TTY_CONFIG CAP_MKNOD CAP_LEASE
  CAP_AUDIT_WRITE CAP_AUDIT_CONTROL CAP_SETFCAP CAP_MAC_OVERRIDE CAP_MAC_ADMIN CAP_SYSLOG
  CAP_WAKE_ALARM CAP_BLOCK_SUSPEND CAP_AUDIT_READ CAP_PERFMON CAP_BPF CAP_CHECKPOINT_RESTORE)
bundle=""
prev=""
for a in "$@"; do
  case "$prev" in --bundle|-b) bundle="$a" ;; esac
  case "$a" in --bundle=*) bundle="${a#--bundle=}" ;; esac
  prev="$a"
done
if [ -n "$bundle" ] && [ -f "$bundle/config.json" ]; then
  bnd=$((16#$(awk '/^CapBnd:/ {print $2}' /proc/self/status)))
  allowed="["
  for i in "${!names[@]}"; do
    if (( (bnd >> i) & 1 )); then allowed+="\"${names[$i]}\","; fi
  done
  allowed="${allowed%,}]"
  tmp="$bundle/config.json.capfilter"
  jq --argjson ok "$allowed" \
    'if .process.capabilities then .process.capabilities |= with_entries(.value |= map(select(. as $c | $ok | index($c)))) else . end' \
    "$bundle/config.json" >"$tmp" && mv "$tmp" "$bundle/config.json"
fi
exec runc "$@"
EOF
  chmod 0755 "$WRAPPER"
  mkdir -p /etc/docker
  current='{}'
  [ -s /etc/docker/daemon.json ] && current=$(cat /etc/docker/daemon.json)
  jq --arg path "$WRAPPER" \
    '.runtimes["zvn-capfilter"] = {"path": $path} | .["default-runtime"] = "zvn-capfilter"' \
    <<<"$current" >/etc/docker/daemon.json.new
  mv /etc/docker/daemon.json.new /etc/docker/daemon.json
  restart_engine
  if probe_out=$(privileged_probe); then
    say "privileged host-network containers start with the wrapper"
  else
    say "privileged containers still fail: $probe_out"
    exit 1
  fi
else
  say "privileged container probe failed: $probe_out"
  exit 1
fi

# --- local registry with password auth ---------------------------------------------------
registry_status() {
  curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://$REGISTRY/v2/" 2>/dev/null || true
}

if [ "$(registry_status)" = "401" ]; then
  say "registry already answers on $REGISTRY"
else
  say "starting docker-registry on $REGISTRY (user $REGISTRY_USER)"
  mkdir -p "$STATE_DIR/registry-data"
  htpasswd -Bbn "$REGISTRY_USER" "$REGISTRY_PASSWORD" >"$STATE_DIR/htpasswd"
  cat >"$STATE_DIR/registry.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $STATE_DIR/registry-data
http:
  addr: $REGISTRY
auth:
  htpasswd:
    realm: zorvane-test
    path: $STATE_DIR/htpasswd
EOF
  nohup docker-registry serve "$STATE_DIR/registry.yml" >>"$STATE_DIR/registry.log" 2>&1 </dev/null &
  for _ in $(seq 1 30); do
    [ "$(registry_status)" = "401" ] && break
    sleep 1
  done
  if [ "$(registry_status)" != "401" ]; then
    say "registry did not come up; see $STATE_DIR/registry.log"
    exit 1
  fi
fi

manifest_status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
  -u "$REGISTRY_USER:$REGISTRY_PASSWORD" \
  -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
  "http://$REGISTRY/v2/zorvane-test/busybox/manifests/latest" || true)
if [ "$manifest_status" = "200" ]; then
  say "registry holds $REGISTRY/$IMAGE"
else
  say "pushing $IMAGE to $REGISTRY"
  dk tag "$IMAGE" "$REGISTRY/$IMAGE"
  echo "$REGISTRY_PASSWORD" | dk login "$REGISTRY" -u "$REGISTRY_USER" --password-stdin >/dev/null
  dk push "$REGISTRY/$IMAGE" >/dev/null
  say "pushed $REGISTRY/$IMAGE"
fi
say "ready"
