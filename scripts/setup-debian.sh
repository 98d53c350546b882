#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent; silent when all are present.
# A busy package manager (a fresh machine's first-boot upgrades) is waited for, up to 10 minutes.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lock_wait=${ZELVANE_APT_LOCK_WAIT:-600}

missing=()
while read -r package; do
    [[ -z "$package" || "$package" == \#* ]] && continue
    # A Node.js that brings its own npm (not Debian's package) serves as well.
    [[ "$package" == npm ]] && command -v npm >/dev/null 2>&1 && continue
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done < "$here/debian-packages.txt"

[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive

# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout), but not for the lock of the
# package lists that `update` takes: that one is tried again until the time is up.
waited=0
while ! output=$("${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$lock_wait" update -qq 2>&1); do
    if ! grep -q 'Could not get lock' <<<"$output" || ((waited >= lock_wait)); then
        echo "$output" >&2
        exit 1
    fi
    ((waited == 0)) && echo "Waiting for the package manager, which another program is using..."
    sleep 5
    waited=$((waited + 5))
done
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$lock_wait" install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
