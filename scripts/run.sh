#!/usr/bin/env bash
# Installs what is missing, builds the agent and starts it in a scratch working folder
# (run/) with a sample configuration. Logs go to the terminal; stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset release
cmake --build --preset release -j"$(nproc)" --target zorvane-agent

mkdir -p run/config
[ -f run/config/default.yml ] || cp config/default.yml run/config/default.yml
cd run
exec ../build/release/zorvane-agent start
