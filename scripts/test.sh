#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the native build with the address and
# undefined-behaviour sanitizers, the thread-sanitizer build, short runs of the fuzz targets, the
# README's demo on a build of the program's target alone, and the Windows backend under Wine. One
# line per stage as it starts and one with its time as it ends; the long builds show their progress
# every half minute.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=${ZELVANE_JOBS:-$(nproc)} # parallel build and test jobs

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# stage "<name>" <command> [arguments]: runs one stage and says how long it took. A failing stage
# ends the script (set -e) after its own output.
stage() {
    local name=$1 begin=$SECONDS
    shift
    printf '== %s\n' "$name"
    "$@"
    printf '   %s: passed in %s\n' "$name" "$(duration $((SECONDS - begin)))"
}

# Reads a build's output: ninja's status lines become one progress line every 30 s; every other
# line (a warning, an error, a failed command) passes through.
progress() {
    local label=$1 last=$SECONDS line
    while IFS= read -r line; do
        if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
            if ((SECONDS - last >= 30)); then
                printf '   %s: %s of %s steps\n' "$label" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
                last=$SECONDS
            fi
        else
            printf '%s\n' "$line"
        fi
    done
}

# build <folder> [cmake --build arguments]
build() {
    local folder=$1
    shift
    NINJA_STATUS='[%f/%t] ' cmake --build "$folder" -j "$jobs" "$@" 2>&1 | progress "$(basename "$folder")"
}

# The Linux presets of CMakePresets.json: warnings as errors, and unity builds for both sanitizer
# builds (a third less compile time, and a check that no two files of a target define the same
# private name). Their folders are build/ci/sanitize and build/ci/thread.
configure() {
    cmake --preset "$1" >/dev/null
}

# The native build is the sanitizer build: a plain Debug build beside it would compile the same
# code once more for no test it alone could fail.
address_sanitizer() {
    configure linux-asan
    build build/ci/sanitize
    ctest --preset linux-asan -j "$jobs"
    build build/ci/sanitize --target format-check
    build build/ci/sanitize --target tidy-check
}

thread_sanitizer() {
    configure linux-tsan
    build build/ci/thread
    ctest --preset linux-tsan -j "$jobs"
}

all_begin=$SECONDS
stage "Debian packages" scripts/setup-debian.sh

# Qt for Windows is built once (about 18 min on 2 cores) and then cached outside the tree. A cold
# build runs at the lowest priority beside the Linux stages, whose test runs and fuzz targets leave
# cores idle; the Windows stage waits for it.
mkdir -p build/ci
qt_log=build/ci/qt-windows.log
nice -n 19 scripts/build-qt-windows.sh >"$qt_log" 2>&1 &
qt_pid=$!
trap 'kill "$qt_pid" 2>/dev/null || true' EXIT
qt_for_windows() {
    if ! wait "$qt_pid"; then
        tail -n 100 "$qt_log"
        return 1
    fi
}

stage "native build with address and undefined-behaviour sanitizers, its tests, format and tidy checks" address_sanitizer
stage "thread sanitizer: the suites with threads of their own" thread_sanitizer
stage "fuzz targets, a short bounded run each" scripts/fuzz.sh 15 "$jobs"
# The README's second command as a new user runs it: a fresh tree of the program's target alone,
# installed and self-checked (--probe), then paired and run against the sandbox server. Any free
# port, since CI may share the machine.
stage "the demo: the program's target alone, installed, self-checked and run (scripts/demo.sh)" \
    env ZELVANE_JOBS="$jobs" ZELVANE_DEMO_PORT=0 scripts/demo.sh
stage "Qt for Windows, cross-built from Debian's source (cached)" qt_for_windows
stage "Windows build, every test suite and the installer under Wine" scripts/test-windows.sh
printf '== all tests passed in %s\n' "$(duration $((SECONDS - all_begin)))"
