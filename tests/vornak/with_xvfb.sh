#!/usr/bin/env bash
# Runs a command against a private Xvfb display (the first free number), which ends with it.
set -euo pipefail
dir=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1600x900x24 -nolisten tcp 3>"$dir/display" 2>/dev/null &
pid=$!
read -r display <"$dir/display"
DISPLAY=":$display" "$@"
