#!/usr/bin/env bash
# Cross-builds the whole tree for Windows (the program, the tools, every test and the installer)
# with mingw-w64 and runs every test suite under Wine, headless, serially in one prefix; then the
# installer's round trip and its signing (Authenticode and the channel), and that packing the
# installer twice gives the same bytes. Quiet on success apart from ctest's summary and timings;
# non-zero on any failure. Needs the packages of scripts/debian-packages.txt (mingw-w64, wine, nsis).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build-windows"
log="$build/test-windows.log"

for tool in cmake ninja ctest x86_64-w64-mingw32-g++-posix wine wineboot wineserver makensis osslsigncode openssl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "test-windows: '$tool' not found (scripts/setup-debian.sh installs it)" >&2
        exit 1
    fi
done

mkdir -p "$build"
: >"$log"
stamp() { printf 'test-windows: %s (%s)\n' "$1" "$(date +%T)"; }

# Runs a step with its output in the log, shown only when the step fails.
quietly() {
    if ! "$@" >>"$log" 2>&1; then
        echo "test-windows: failed: $*" >&2
        tail -n 200 "$log" >&2
        exit 1
    fi
}

stamp "cross-built dependencies"
deps=$("$root/scripts/windows-deps.sh")

stamp "Windows build"
# One build, optimised and without debug info: linking the static test executables with debug
# info would double the stage's time.
quietly cmake --preset windows -S "$root" -DZELVANE_WINDOWS_DEPS="$deps" -DCMAKE_UNITY_BUILD=ON \
    -DZELVANE_QT_PREFIX="${ZELVANE_CACHE:-/var/cache/zelvane}/qt-windows"
quietly ninja -C "$build" -j "${ZELVANE_JOBS:-$(nproc)}"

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

# Creating the prefix (about 12 s and 700 MB) happens once, outside the tests' time limit. The
# marker tells a finished prefix from one cut short.
if [[ ! -f "$WINEPREFIX/.zelvane-ready" ]]; then
    rm -rf "$WINEPREFIX"
    quietly wineboot --init
    quietly wineserver -w
    touch "$WINEPREFIX/.zelvane-ready"
fi

stamp "every test suite under Wine"
# Serially: the suites share one prefix, which is one logon session (mutex names, the task store).
# Cases not yet ported to Windows are listed, each with why, in tests/windows-pending.txt: they are
# left out here and named, so the list can only shrink in sight.
listed=$(grep -v '^[[:space:]]*\(#\|$\)' "$root/tests/windows-pending.txt" || true)
if [[ -n $listed ]]; then
    printf '%s\n' "$listed" | sed 's/^/test-windows: not yet ported, left out: /'
    export GTEST_FILTER="-$(printf '%s\n' "$listed" | awk '{ print $1 }' | paste -sd: -)"
fi
status=0
# Wine's TLS on loopback fails a handshake now and then (WinHTTP 12157): a suite that fails is run
# once more, and ctest names every such repeat in its output.
ctest --preset windows -j 1 --repeat until-pass:2 || status=$?
# What Wine cannot show is skipped with its reason: never silently.
awk '/: Skipped$/ { getline reason; skipped = reason } /^\[  SKIPPED \] [A-Za-z]/ && skipped != "" {
        print "test-windows: skipped " $4 ": " skipped; skipped = "" }' \
    "$build/Testing/Temporary/LastTest.log" | sort -u
grep -h '^\[  SKIPPED \] [a-z]' "$build/Testing/Temporary/LastTest.log" | sort -u | sed 's/^/test-windows: /'
[[ $status -eq 0 ]] || exit "$status"

stamp "installer round trip under Wine"
"$root/scripts/windows-installer-check.sh" "$build"
stamp "the installer step packed twice from two stagings"
"$root/scripts/check-reproducible.sh" --installer "$build"
stamp "done"
