#!/usr/bin/env bash
# Requests per second and p99 latency of the agent's local web server, for "/state" and for
# the script bundle, against nginx serving the same file on the same machine, all measured
# with wrk over loopback in one run; prints the ratio on the asset and the agent's RSS
# under that load.
#
#   bash bench/web_serve.sh [build dir, default build/release] [seconds, default 10] [connections, default 32]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build/release}
SECONDS_PER_RUN=${2:-10}
CONNECTIONS=${3:-32}
AGENT=$(realpath -m "$BUILD/zorvane-agent")
ASSET=assets/index-cd40f900.js
[ -x "$AGENT" ] || { echo "no agent binary at $AGENT (cmake --preset release && cmake --build --preset release)"; exit 1; }
bash scripts/install-deps.sh wrk nginx-light >/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d /tmp/zvn-web-bench.XXXXXX)
agent_pid=""
nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

agent_port=$(free_port)
nginx_port=$(free_port)
mkdir -p "$work/agent/config" "$work/www/assets" "$work/nginx"
chmod 755 "$work"  # nginx workers run as an unprivileged user
printf 'agent_id: bench\nagent_secret: bench-secret\nhttp_port: %s\n' "$agent_port" >"$work/agent/config/default.yml"
cp "ui/$ASSET" "$work/www/$ASSET"

# The cloud is unreachable on purpose: the agent stays autonomous and only serves.
(cd "$work/agent" && exec env ZORVANE_API_URL=https://127.0.0.1:1 LOG_FILTER_LEVEL=error \
  "$AGENT" start 2>"$work/agent.log") &
agent_pid=$!

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  default_type application/javascript;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

wait_up() {
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1"; exit 1
}
wait_up "http://127.0.0.1:$agent_port/state"
wait_up "http://127.0.0.1:$nginx_port/$ASSET"
cmp <(curl -s "http://127.0.0.1:$agent_port/$ASSET") <(curl -s "http://127.0.0.1:$nginx_port/$ASSET")

# wrk prints "Requests/sec: N" and, with --latency, a "99% X" line.
run() {
  local out
  out=$(wrk -t2 -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$1")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(awk '$1 == "99%" {print $2}' <<<"$out")"
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$agent_pid/status"; }

echo "agent $AGENT on :$agent_port, nginx $(nginx -v 2>&1 | sed 's/.*\///') on :$nginx_port;" \
  "wrk -t2 -c$CONNECTIONS -d${SECONDS_PER_RUN}s; $(nproc) cores shared by all three"
idle_rss=$(rss_kib)
read -r state_rps state_p99 < <(run "http://127.0.0.1:$agent_port/state")
read -r agent_rps agent_p99 < <(run "http://127.0.0.1:$agent_port/$ASSET")
loaded_rss=$(rss_kib)
read -r nginx_rps nginx_p99 < <(run "http://127.0.0.1:$nginx_port/$ASSET")

printf '%-28s %12s %10s\n' "target" "requests/s" "p99"
printf '%-28s %12s %10s\n' "agent /state" "$state_rps" "$state_p99"
printf '%-28s %12s %10s\n' "agent /$ASSET" "$agent_rps" "$agent_p99"
printf '%-28s %12s %10s\n' "nginx /$ASSET" "$nginx_rps" "$nginx_p99"
echo "asset ratio agent/nginx: $(awk -v a="$agent_rps" -v n="$nginx_rps" 'BEGIN {printf "%.2f", a / n}')x"
echo "agent RSS: ${idle_rss} KiB before load, ${loaded_rss} KiB after, peak $(peak_kib) KiB"
