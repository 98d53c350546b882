#!/usr/bin/env bash
# The main job against the bundled loopback sandbox server: set up, build the program's target alone,
# install it into build/demo/stage and self-check the installed layout (--probe), start the sandbox
# alert server on 127.0.0.1 (port ZELVANE_DEMO_PORT, default 8787; 0 takes any free port), pair with
# the code it prints, run one collection with its progress, print --status, and stop the server.
# Without internet the blog pages fail with their reasons and the run still completes; with internet
# they are read. Exit code 0 only when every step did its job. ZELVANE_JOBS sets the build's jobs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=${ZELVANE_JOBS:-$(nproc)}
build=build/demo
stage=$build/stage

scripts/setup-debian.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The executable's target alone: it brings everything its install copies (fonts, icon, stand-in).
cmake --build "$build" -j "$jobs" --target ZelvanePromoCollector -- --quiet
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
cmake --build "$build" -j "$jobs" --target zelvane-sandbox-server -- --quiet

work=$(mktemp -d)
server_log="$work/server.log"
export ZELVANE_PROMO_HOME="$work/home"
export XDG_CONFIG_HOME="$work/config"
export ZELVANE_TASK_STORE="$work/tasks.json"
export QT_QPA_PLATFORM=offscreen
export PATH="$PWD/$stage/standin:$PATH"
server=""
cleanup() {
    if [[ -n "$server" ]]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

program=$stage/ZelvanePromoCollector
echo "\$ ZelvanePromoCollector --probe"
if ! "$program" --probe; then
    echo "demo failed: the installed layout does not pass its self-check"
    exit 1
fi
echo

"$build/bin/zelvane-sandbox-server" --host 127.0.0.1 --port "${ZELVANE_DEMO_PORT:-8787}" >"$server_log" 2>&1 &
server=$!
origin="" code=""
for _ in $(seq 1 100); do
    origin=$(sed -n 's/^주소: \(http:[^ ]*\)$/\1/p' "$server_log" | head -n 1)
    code=$(sed -n 's/^연결 코드: \([0-9-]*\)$/\1/p' "$server_log" | head -n 1)
    [[ -n "$origin" && -n "$code" ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
[[ -n "$origin" && -n "$code" ]] || {
    echo "demo failed: the sandbox server did not start:"
    cat "$server_log"
    exit 1
}
export ZELVANE_PROMO_SERVER="$origin"

echo "\$ ZELVANE_PROMO_SERVER=$origin ZelvanePromoCollector --pair $code --label 데모 PC"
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
# Exit codes 0 and 1 are the run's verdicts; anything else (2 unpaired, a crash) is the demo failing.
if [[ -f "$ZELVANE_PROMO_HOME/device.json" && -f "$ZELVANE_PROMO_HOME/last-run.json" ]] && ((run_status <= 1)); then
    echo "demo complete (collection exit code $run_status)"
    exit 0
fi
echo "demo failed (collection exit code $run_status)"
exit 1
