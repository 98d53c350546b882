#!/usr/bin/env bash
# Under Wine on a private Xvfb (Wine shows a notification area only on an X display):
#   1. the platform suite's notification case, with the notification area promised, while the X
#      window list is watched for the tray window that holds the icon;
#   2. the program's --scheduled run of an unpaired home notifies (its icon is clicked, which opens
#      the window), and ends with the same exit code and last-run.json as the same failure the next
#      time, which is not notified again.
# Usage: wine_notification.sh <platform_tests.exe> <ZelvanePromoCollector.exe>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [[ ${1:-} != --inner ]]; then
    for tool in Xvfb xwininfo xdotool; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "wine_notification: $tool is not installed: the notification area under Wine is not checked" >&2
            exit 0
        fi
    done
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    exec "$here/../vornak/with_xvfb.sh" "${BASH_SOURCE[0]}" --inner "$@"
fi
tests=$2
program=$3
work=$(mktemp -d)
end() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap end EXIT
fail() {
    echo "wine_notification: $*" >&2
    exit 1
}
tray_window() { xdotool search --name '^Wine System Tray$' 2>/dev/null | head -n 1; }

# ---- 1. The facility ----------------------------------------------------------------------------
(for _ in $(seq 1 100); do
    if [[ -n $(tray_window) ]]; then
        touch "$work/tray-seen"
        break
    fi
    sleep 0.1
done) &
watcher=$!
ZELVANE_TEST_NOTIFICATION_AREA=1 wine "$tests" --gtest_filter='Notification.*' --gtest_brief=1 ||
    fail "the notification case failed"
wait "$watcher" || true
[[ -f $work/tray-seen ]] || fail "no tray window appeared: $(xwininfo -root -tree | grep '"' | head)"
echo "wine_notification: the notification area took the icon (window \"Wine System Tray\")"

# ---- 2. The daily run ------------------------------------------------------------------------------
home=$work/home
mkdir -p "$home"
export ZELVANE_PROMO_HOME ZELVANE_TEST_MODE=1
ZELVANE_PROMO_HOME=$(winepath -w "$home")
log=$home/logs/collector.log
code=0
wine "$program" --scheduled >/dev/null 2>&1 &
run=$!
# The run waits up to 30 s on its notification; a click on its icon ends that at once.
clicked=0
for _ in $(seq 1 150); do
    if grep -q '알림' "$log" 2>/dev/null; then break; fi
    window=$(tray_window)
    if [[ -n $window ]]; then
        sleep 0.5
        xdotool mousemove --window "$window" 10 10 click 1 && clicked=1
        break
    fi
    sleep 0.1
done
wait "$run" || code=$?
[[ $clicked == 1 ]] || fail "the daily run showed no icon: $(cat "$log" 2>/dev/null)"
grep -q '알림 — 매일 수집 실패를 알렸습니다' "$log" || fail "the run did not log its notification: $(cat "$log")"
first=$(tr -d '\r' <"$home/last-run.json" | grep -v '"when"')
cp "$log" "$work/first.log"

code_again=0
wine "$program" --scheduled >/dev/null 2>&1 || code_again=$?
again=$(tr -d '\r' <"$home/last-run.json" | grep -v '"when"')
[[ $code == 2 && $code_again == 2 ]] || fail "exit codes $code (notified) and $code_again (not notified), both should be 2"
[[ $first == "$again" ]] || fail "last-run.json differs: $first / $again"
echo "wine_notification: the daily run notified ($(grep '알림' "$work/first.log" | tail -n 1 | cut -c21-)); exit code and last-run.json as without it"
