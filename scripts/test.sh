#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the native build, the address and
# undefined-behaviour sanitizer build, short runs of the fuzz targets, and the Windows backend under Wine.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/setup-debian.sh

jobs=$(nproc)
step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

run_build() {
    local name=$1
    shift
    cmake -S . -B "build/ci/$name" -G Ninja -DZELVANE_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "build/ci/$name" -j "$jobs" -- --quiet
    ctest --test-dir "build/ci/$name" --output-on-failure -j "$jobs"
}

step "native build and tests"
run_build native -DCMAKE_BUILD_TYPE=Debug
cmake --build build/ci/native --target format-check

step "address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DZELVANE_SANITIZE=ON

step "thread sanitizer: every test"
cmake -S . -B build/ci/thread -G Ninja -DZELVANE_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVANE_SANITIZE_THREAD=ON >/dev/null
cmake --build build/ci/thread -j "$jobs" -- --quiet
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/ci/thread --output-on-failure -j "$jobs"

step "fuzz targets, a short bounded run each"
scripts/fuzz.sh 15

step "Windows build, every test suite and the installer under Wine"
scripts/test-windows.sh

step "all tests passed"
