#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined-behaviour sanitizers) and runs each
# for a bounded time on its seed corpus. Crashes are kept in build/fuzz/crashes/<target>/.
# Usage: scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-20}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVANE_FUZZ=ON -DZELVANE_SANITIZE=ON -DZELVANE_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
targets=$(sed -n 's/^zelvane_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
cmake --build build/fuzz --target $(printf 'fuzz_%s ' $targets) -- --quiet

status=0
for target in $targets; do
    work="build/fuzz/corpus/$target"
    crashes="build/fuzz/crashes/$target"
    mkdir -p "$work" "$crashes"
    printf '%-12s ' "$target"
    if build/fuzz/bin/fuzz_$target "$work" "fuzz/corpus/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
        -artifact_prefix="$crashes/" -print_final_stats=1 >"build/fuzz/$target.log" 2>&1; then
        grep -E '^stat::number_of_executed_units' "build/fuzz/$target.log" | awk '{printf "%s runs\n", $2}'
    else
        echo "FAILED (see build/fuzz/$target.log and $crashes)"
        status=1
    fi
done
exit $status
