#!/usr/bin/env bash
# Cross-builds the platform unit and its tests for Windows with mingw-w64 and runs them under Wine,
# headless. Quiet on success apart from ctest's summary; non-zero on any failure.
# Needs the Debian packages g++-mingw-w64-x86-64, wine, wine64, cmake and ninja-build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-windows"
log="$build/test-windows.log"

for tool in cmake ninja ctest x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "test-windows: '$tool' not found (install g++-mingw-w64-x86-64 wine wine64 cmake ninja-build)" >&2
        exit 1
    fi
done

mkdir -p "$build"
: >"$log"

# One prefix per build tree: it is one logon session of its own, away from the user's ~/.wine.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

stop_wine() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT

# Runs a step with its output in the log, shown only when the step fails.
quietly() {
    if ! "$@" >>"$log" 2>&1; then
        echo "test-windows: failed: $*" >&2
        cat "$log" >&2
        exit 1
    fi
}

quietly cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" \
    -DZELVANE_PLATFORM_ONLY=ON -DZELVANE_WARNINGS_AS_ERRORS=ON
quietly ninja -C "$build"

# Creating the prefix (about 12 s and 700 MB) happens once, outside the tests' time limit. The
# marker tells a finished prefix from one cut short.
if [[ ! -f "$WINEPREFIX/.zelvane-ready" ]]; then
    rm -rf "$WINEPREFIX"
    quietly wineboot --init
    quietly wineserver -w
    touch "$WINEPREFIX/.zelvane-ready"
fi

ctest --test-dir "$build" --output-on-failure --no-tests=error
