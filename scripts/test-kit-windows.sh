#!/usr/bin/env bash
# Cross-builds the UI kit and its tests for Windows against the Qt of scripts/build-qt-windows.sh
# (built once, then cached) and runs them headless under Wine on Qt's offscreen platform, at 100 %
# and 125 %. Quiet on success apart from ctest's summary; non-zero on any failure.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-windows-kit"
log="$build/test-kit-windows.log"
mkdir -p "$build"
: >"$log"

qt_prefix=$("$root/scripts/build-qt-windows.sh" | tail -n 1)

export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

quietly() {
    if ! "$@" >>"$log" 2>&1; then
        echo "test-kit-windows: failed: $*" >&2
        cat "$log" >&2
        exit 1
    fi
}

# Without debug information: the link is the slow part under mingw. Qt's package folders are found
# afresh each time, so a Qt rebuilt under a new key is taken up.
quietly cmake -S "$root" -B "$build" -G Ninja -U 'Qt6*' -U 'WrapAtomic*' \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DZELVANE_PLATFORM_ONLY=ON -DZELVANE_KIT=ON -DZELVANE_WARNINGS_AS_ERRORS=ON -DZELVANE_QT_PREFIX="$qt_prefix"
# The build draws icon.ico with the cross-built tool, which starts the prefix if it is not there.
quietly ninja -C "$build"
ctest --test-dir "$build" --output-on-failure -R 'zelvane\.vornak'
