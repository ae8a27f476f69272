#!/usr/bin/env bash
# Package test: builds the .deb, checks its contents and modes, installs it on this machine,
# starts the installed binary exactly as the unit's WorkingDirectory and ExecStart say (no
# systemd here), and verifies the unit. Needs root. Usage: bash packaging/test-deb.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh systemd lintian man-db
passed=0
failed=0
ok() { echo "package-test: ok: $*"; passed=$((passed + 1)); }
bad() { echo "package-test: FAILED: $*"; failed=$((failed + 1)); }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }

deb=$(bash packaging/build-deb.sh | tail -n 1)
echo "package-test: built $deb"

# --- contents and modes ---------------------------------------------------------------------
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
has_entry() { grep -qxF -- "$1" <<<"$listing"; }
check "binary 0755 root" has_entry "-rwxr-xr-x root/root ./usr/bin/zorvane-agent"
check "unit 0644 root" has_entry "-rw-r--r-- root/root ./lib/systemd/system/zorvane-agent.service"
check "sample configuration 0644 root" has_entry "-rw-r--r-- root/root ./usr/share/zorvane-agent/default.yml"
check "working folder" has_entry "drwxr-xr-x root/root ./etc/zorvane-agent/"
check "programs root" has_entry "drwx------ root/root ./opt/zorvane/programs/"
# The live configuration is made by postinst, so dpkg never replaces it on upgrade.
no_live_config() { ! grep -q 'etc/zorvane-agent/config' <<<"$listing"; }
check "no configuration file shipped in /etc" no_live_config
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
has_scripts() { grep -qx './postinst' <<<"$control_files" && grep -qx './postrm' <<<"$control_files"; }
check "maintainer scripts" has_scripts
stripped() {
  local unpacked sections
  unpacked=$(mktemp)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/zorvane-agent >"$unpacked"
  sections=$(readelf -S --wide "$unpacked")
  rm -f "$unpacked"
  grep -q ' \.text ' <<<"$sections" && ! grep -q ' \.symtab ' <<<"$sections"
}
check "binary stripped" stripped
check "manual page 0644 root" has_entry "-rw-r--r-- root/root ./usr/share/man/man8/zorvane-agent.8.gz"
manual_renders() {
  local page warnings
  page=$(mktemp)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man8/zorvane-agent.8.gz | gunzip >"$page"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  rm -f "$page"
  [ -z "$warnings" ] || { echo "$warnings"; return 1; }
}
check "manual page renders without warnings" manual_renders

# lintian: no error and no warning that is ours to fix. Tags that are the package's design,
# each with why:
#   dir-or-file-in-opt: /opt/zorvane/programs is where the cloud's programs live on every
#   device; the path is part of the agent's contract, not a packaging choice.
#   non-standard-dir-perm (on the programs root only): 0700, since bundles ship secrets that
#   no other local user may read.
not_ours='dir-or-file-in-opt|non-standard-dir-perm 0700 != 0755 \[opt/zorvane/programs/\]'
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
[ -n "$lintian_out" ] && echo "$lintian_out"
ours=$(grep -E '^[EW]: ' <<<"$lintian_out" | grep -vwE "$not_ours" || true)
check "lintian: no error or warning of ours" test -z "$ours"

# --- install, reinstall, start as the unit says ------------------------------------------
# One package test at a time on this machine: it installs system-wide.
exec 9>/tmp/zorvane-package-test.lock
flock 9
cleanup() {
  [ -n "${agent_pid:-}" ] && kill -KILL "$agent_pid" 2>/dev/null || true
  dpkg --purge zorvane-agent >/dev/null 2>&1 || true
}
trap cleanup EXIT
cleanup
# apt, as an operator installs it: the package's dependencies must resolve.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=300 "$(realpath "$deb")" >/dev/null
config=/etc/zorvane-agent/config/default.yml
check "configuration installed 0600 root" test "$(stat -c '%a %U %G' "$config")" = "600 root root"
check "configuration folder 0700" test "$(stat -c '%a' /etc/zorvane-agent/config)" = "700"
echo "device_name: \"operator-edit\"" >>"$config"
chmod 0644 "$config"
dpkg -i "$deb" >/dev/null
check "configuration kept on reinstall" grep -qx 'device_name: "operator-edit"' "$config"
check "reinstall tightens a readable configuration to 0600" \
  test "$(stat -c '%a %U %G' "$config")" = "600 root root"
check "check reads the installed configuration" \
  sh -c 'cd / && /usr/bin/zorvane-agent check 2>/dev/null | head -1 | grep -q "/etc/zorvane-agent/config/default.yml"'



unit=/lib/systemd/system/zorvane-agent.service
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -r -a argv <<<"$exec_start"
# systemd need not be PID 1 here: the unit's capability bounding set and ProtectSystem=yes
# (/usr and /boot read-only) are applied by hand, with setpriv and a mount namespace.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
bounding="-all"
for cap in $caps; do bounding+=",+$(tr 'A-Z' 'a-z' <<<"${cap#CAP_}")"; done
check "unit names ProtectSystem=yes" grep -qx 'ProtectSystem=yes' "$unit"
log=$(mktemp)
# Every cloud address points at a closed loopback port: this machine reaches no cloud.
(cd "$workdir" && exec env \
  ZORVANE_API_URL=https://127.0.0.1:9 \
  ZORVANE_QUEUE_CONSUMER_URL=wss://127.0.0.1:9/ws/v2/consumer/persistent/t/n \
  ZORVANE_QUEUE_PRODUCER_URL=wss://127.0.0.1:9/ws/v2/producer/persistent/t/n \
  unshare -m --propagation slave sh -c \
  'mount -o bind,ro /usr /usr && { [ ! -d /boot ] || mount -o bind,ro /boot /boot; } &&
   exec setpriv --bounding-set "$0" -- "$@"' "$bounding" "${argv[@]}" 2>"$log") &
agent_pid=$!
started=false
for _ in $(seq 1 300); do
  grep -q "Agent version 1.0.20" "$log" && { started=true; break; }
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
check "installed agent started from $workdir as '$exec_start'" $started
# What the agent runs with is what the unit says.
expected_bnd=$(setpriv --bounding-set "$bounding" -- \
  sh -c "grep '^CapBnd:' /proc/self/status")
check "agent's capability bounding set is the unit's ($caps)" \
  test "$(grep '^CapBnd:' "/proc/$agent_pid/status")" = "$expected_bnd"
check "agent sees /usr read-only" \
  sh -c "awk '\$5 == \"/usr\" {print \$6}' /proc/$agent_pid/mountinfo | grep -q '^ro'"
# The unit's stop: SIGTERM, which the agent leaves to the default action.
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
check "SIGTERM ends it by the signal (status $status)" test "$status" -eq 143
cat "$log"
rm -f "$log"

verify_out=$(systemd-analyze verify "$unit" 2>&1) && verify_rc=0 || verify_rc=$?
[ -n "$verify_out" ] && echo "$verify_out"
check "systemd-analyze verify is silent" test "$verify_rc" -eq 0 -a -z "$verify_out"
security_out=$(systemd-analyze security --offline=true "$unit" 2>&1 | tail -n 1)
echo "$security_out"
check "systemd-analyze security: exposure at most 5.0" \
  systemd-analyze security --offline=true --threshold=50 "$unit" >/dev/null

echo "package-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
