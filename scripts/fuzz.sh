#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address + undefined-behaviour sanitizers) and runs each
# for a bounded time on its seed corpus and on the corpus that earlier runs grew.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [targets run at once, default 1]
# The corpora grow between runs outside the build folder, in $ZELVANE_FUZZ_HOME/<target>/ (default
# ${XDG_CACHE_HOME:-~/.cache}/zelvane-fuzz); crashes are kept in $ZELVANE_FUZZ_HOME/crashes/<target>/.
# A long campaign by hand, every target at once on idle cycles:
#   nice -n 19 scripts/fuzz.sh 1800 "$(grep -c '^zelvane_fuzz_target' fuzz/CMakeLists.txt)"
# A unit that runs over 60 seconds counts as a hang. ZELVANE_JOBS sets the build's parallel jobs
# (default: all cores).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-20}
parallel=${2:-1}
if ! [[ $seconds =~ ^[1-9][0-9]*$ && $parallel =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [seconds per target] [targets run at once]" >&2
    exit 2
fi
fuzz_home=${ZELVANE_FUZZ_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvane-fuzz}

cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVANE_FUZZ=ON -DZELVANE_SANITIZE=ON -DZELVANE_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
targets=$(sed -n 's/^zelvane_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
cmake --build build/fuzz ${ZELVANE_JOBS:+-j "$ZELVANE_JOBS"} --target $(printf 'fuzz_%s ' $targets) -- --quiet

run_one() {
    local target=$1
    local work="$fuzz_home/$target"
    local crashes="$fuzz_home/crashes/$target"
    : >"build/fuzz/$target.log"
    mkdir -p "$work" "$crashes"
    # The targets' scratch files (homes, sockets) go with the run; a crash leaves them to look at.
    # In memory where there is a tmpfs: the state files' flushes would otherwise set the pace.
    local scratch_root=${TMPDIR:-/tmp}
    [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]] && scratch_root=/dev/shm
    local scratch
    scratch=$(mktemp -d "$scratch_root/zelvane-fuzz.XXXXXX")
    TMPDIR=$scratch build/fuzz/bin/fuzz_$target "$work" "fuzz/corpus/$target" -max_total_time="$seconds" \
        -timeout=60 -rss_limit_mb=2048 -artifact_prefix="$crashes/" -print_final_stats=1 \
        >"build/fuzz/$target.log" 2>&1
    rm -rf "$scratch"
}

# One line per target from its log: runs, the last coverage figures and the corpus kept.
summary() {
    local target=$1 outcome=$2
    local log="build/fuzz/$target.log"
    local runs cov ft
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1) || true
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2) || true
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2) || true
    printf '%-16s %-8s runs %-10s cov %-6s ft %-7s corpus %s\n' "$target" "$outcome" "${runs:-?}" "${cov:-?}" \
        "${ft:-?}" "$(find "$fuzz_home/$target" -type f | wc -l)"
}

declare -A pids=()
status=0
# Waits for any one running target and prints its line.
finish_one() {
    local done_pid=0 code=0
    wait -n -p done_pid "${!pids[@]}" || code=$?
    local target=${pids[$done_pid]}
    unset "pids[$done_pid]"
    if ((code == 0)); then
        summary "$target" clean
    else
        summary "$target" FAILED
        echo "  see build/fuzz/$target.log and $fuzz_home/crashes/$target/"
        status=1
    fi
}

for target in $targets; do
    while ((${#pids[@]} >= parallel)); do
        finish_one
    done
    run_one "$target" &
    pids[$!]=$target
done
while ((${#pids[@]} > 0)); do
    finish_one
done
exit $status
