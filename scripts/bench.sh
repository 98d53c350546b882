#!/usr/bin/env bash
# Builds the Release tree (build/release) and runs the benchmark of the hot paths: for each, our
# time beside the machine's limit on generated inputs of several sizes. Never part of the tests.
#
#   scripts/bench.sh            every section
#   scripts/bench.sh save       one section: fit, encode, save, run, pack, memory
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
jobs="${ZELVANE_JOBS:-6}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench -j "$jobs" >/dev/null
cd "$build"
exec "$build/bin/bench" "$@"
