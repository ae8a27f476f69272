#!/usr/bin/env bash
# The floor under the agent's idle figures (see connection_floor.cpp): CPU per HTTPS GET on a
# new connection for a bare OpenSSL client, full and resumed handshakes, against a local
# `openssl s_server` with a P-256 certificate; and the CPU of one `uname -a` spawn.
#   bash bench/connection_floor.sh [connections=300]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
cmake --preset release >/dev/null
cmake --build "$build" -j2 --target connection_floor
work=$(mktemp -d)
trap 'kill "${server:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
openssl s_server -accept "127.0.0.1:$port" -cert "$work/cert.pem" -key "$work/key.pem" \
  -www -quiet >/dev/null 2>&1 &
server=$!
for _ in $(seq 1 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
"$build/bench/connection_floor" "$port" "$work/cert.pem" "${1:-300}"
