#!/usr/bin/env bash
# The main job against the bundled loopback sandbox server: set up, build, start the sandbox alert
# server on 127.0.0.1:8787, pair with the code it prints, run one collection with its progress,
# print --status, and stop the server. Without internet the blog pages fail with their reasons and
# the run still completes; with internet they are read.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/setup-debian.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo --target ZelvanePromoCollector zelvane-sandbox-server powershell -- --quiet
rm -rf build/demo/stage
cmake --install build/demo --prefix build/demo/stage >/dev/null

work=$(mktemp -d)
server_log="$work/server.log"
export ZELVANE_PROMO_HOME="$work/home"
export ZELVANE_PROMO_SERVER="http://127.0.0.1:8787"
export XDG_CONFIG_HOME="$work/config"
export ZELVANE_TASK_STORE="$work/tasks.json"
export PATH="$PWD/build/demo/stage/standin:$PATH"

build/demo/bin/zelvane-sandbox-server --host 127.0.0.1 --port 8787 >"$server_log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT

code=""
for _ in $(seq 1 100); do
    code=$(sed -n 's/^연결 코드: \([0-9-]*\)$/\1/p' "$server_log" | head -n 1)
    [[ -n "$code" ]] && break
    sleep 0.1
done
[[ -n "$code" ]] || { echo "the sandbox server did not start:"; cat "$server_log"; exit 1; }

program=build/demo/stage/ZelvanePromoCollector
echo "\$ ZelvanePromoCollector --pair $code --label 데모 PC"
run_status=0
"$program" --pair "$code" --label "데모 PC" || run_status=$?
echo
echo "\$ ZelvanePromoCollector --status"
"$program" --status
echo
echo "-- what the sandbox server saw --"
cat "$server_log"
echo
# Offline, every page fails and the run ends "problem" (exit code 1): the job itself still completed.
if [[ -f "$ZELVANE_PROMO_HOME/device.json" && -f "$ZELVANE_PROMO_HOME/last-run.json" ]]; then
    echo "demo complete (collection exit code $run_status)"
    exit 0
fi
echo "demo failed (collection exit code $run_status)"
exit 1
