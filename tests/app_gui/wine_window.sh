#!/usr/bin/env bash
# Runs a Windows test executable under Wine with real windows: Wine shows windows only on an X
# display, so it runs on a private Xvfb (tests/vornak/with_xvfb.sh). The prefix's wineserver, which
# the headless suites before may have left running without a display, is ended first, so that the
# desktop of this run has one, and ended again before the display goes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "wine_window: Xvfb is not installed: the window cases under Wine are skipped" >&2
    exit 0
fi
end_wine() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
end_wine
exec "$here/../vornak/with_xvfb.sh" bash -c 'status=0; wine "$@" || status=$?; wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; exit $status' wine_window "$@"
