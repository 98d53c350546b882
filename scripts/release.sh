#!/usr/bin/env bash
# Makes a release of the Windows program in one folder:
#   ZelvaneSetup-<version>.exe          the installer a user downloads
#   zelvane-<version>-<12 hex>.exe      the same installer under its update-channel name
#   latest.json                         the signed manifest for the channel (with a channel key only)
#   SHA256SUMS                          SHA-256 of every file above
#
#   scripts/release.sh [--out <folder>] [--work <folder>] [--channel <update-channel.json>] [--build <folder>]
#
# By default the committed tree (git archive HEAD, so nothing uncommitted) is built afresh for Windows
# in <work>/src (default build-release/), tests left out; --build packs an existing Windows build folder
# instead (CI, which has just built and tested it). Keys come from the environment only:
#   ZELVANE_CODESIGN_P12 + ZELVANE_CODESIGN_PASSWORD, or ZELVANE_CODESIGN_CERT + ZELVANE_CODESIGN_KEY:
#       Authenticode for every PE file shipped and the installer (scripts/sign-pe.sh);
#       ZELVANE_TIMESTAMP_URL adds a timestamp from that server.
#   ZELVANE_RELEASE_KEY: the Ed25519 channel key (a PEM file) for latest.json; the channel is
#       data/update-channel.json of the tree unless --channel names another.
# Without a code-signing key the PE files stay unsigned; without a channel key no latest.json is made.
# The last line says which of the two was missing. SOURCE_DATE_EPOCH is the commit's time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out='' work="$root/build-release" channel='' build=''
while [[ $# -gt 0 ]]; do
    case $1 in
    --out) out=$2 ;;
    --work) work=$2 ;;
    --channel) channel=$2 ;;
    --build) build=$2 ;;
    *)
        sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
    esac
    shift 2
done
say() { echo "release: $*"; }
fail() {
    echo "release: $*" >&2
    exit 1
}
jobs=${ZELVANE_JOBS:-$(nproc)}
export LC_ALL=C

commit=$(git -C "$root" rev-parse HEAD)
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct HEAD)
version=$(sed -n 's/^project(ZelvanePromoCollector VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[[ -n $version ]] || fail "no version in CMakeLists.txt"
out=${out:-$root/out/release-$version}

if [[ -z $build ]]; then
    [[ -z $(git -C "$root" status --porcelain --untracked-files=no) ]] ||
        say "uncommitted changes are not part of the release: it is built from commit $commit"
    src="$work/src"
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$root" archive --format=tar HEAD | tar -x -C "$src"
    build="$src/build-windows"
    say "building $version (commit ${commit:0:12}) for Windows in $build"
    deps=$("$root/scripts/windows-deps.sh")
    log="$work/build.log"
    if ! { cmake --preset windows -S "$src" -DZELVANE_WINDOWS_DEPS="$deps" -DZELVANE_BUILD_TESTS=OFF \
        -DCMAKE_UNITY_BUILD=ON -DZELVANE_SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" \
        -DZELVANE_QT_PREFIX="${ZELVANE_CACHE:-/var/cache/zelvane}/qt-windows" &&
        ninja -C "$build" -j "$jobs" ZelvanePromoCollector; } >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        fail "the Windows build failed (log: $log)"
    fi
    tools="$work/tools"
    tools_src=$src
else
    build=$(cd "$build" && pwd)
    log="$build/release.log"
    : >"$log"
    tools="$build/release-tools"
    tools_src=$root
fi

# The installer is packed again every time: the keys in the environment are no input Ninja sees.
rm -f "$build/ZelvaneSetup-$version.exe"
ninja -C "$build" -j "$jobs" installer >>"$log" 2>&1 || {
    tail -n 60 "$log" >&2
    fail "packing the installer failed (log: $log)"
}
setup="$build/ZelvaneSetup-$version.exe"
[[ -f $setup ]] || fail "the build made no $setup"

rm -rf "$out"
mkdir -p "$out"
cp "$setup" "$out/"
digest=$(sha256sum "$setup" | cut -c1-64)
channel_name="zelvane-$version-${digest:0:12}.exe"

codesigned=false
bash "$root/scripts/sign-pe.sh" --configured && codesigned=true
channel_signed=false
if [[ -n ${ZELVANE_RELEASE_KEY:-} ]]; then
    channel=${channel:-$root/data/update-channel.json}
    # The release signer for this machine, from the same tree.
    if [[ ! -x $tools/bin/zelvane-release-signer ]]; then
        cmake -S "$tools_src" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANE_BUILD_TESTS=OFF >>"$log" 2>&1 &&
            ninja -C "$tools" -j "$jobs" zelvane-release-signer >>"$log" 2>&1 ||
            fail "building the release signer failed (log: $log)"
    fi
    "$tools/bin/zelvane-release-signer" sign --key "$ZELVANE_RELEASE_KEY" --channel "$channel" \
        --version "$version" --installer "$setup" --out "$out" >>"$log" 2>&1 ||
        fail "signing latest.json failed: $(tail -n 1 "$log")"
    channel_signed=true
else
    cp "$setup" "$out/$channel_name"
fi
[[ -f $out/$channel_name ]] || fail "no $channel_name in $out"
(cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS | sed 's|^\./||' | sort | xargs sha256sum >SHA256SUMS)

say "made $out from commit $commit (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH):"
(cd "$out" && for file in *; do printf 'release:   %-40s %10d bytes\n' "$file" "$(stat -c %s "$file")"; done)
if $channel_signed; then
    base=$(sed -n 's|.*"url": *"\(https://[^"]*\)/latest.json".*|\1|p' "$channel" | head -n 1)
    [[ -n $base ]] || base="the channel address"
    say "would upload to $base/: $channel_name, then latest.json"
else
    say "would upload: $channel_name (no latest.json to publish)"
fi
say "would publish for download: ZelvaneSetup-$version.exe with SHA256SUMS"

missing=()
$codesigned || missing+=("code-signing key (ZELVANE_CODESIGN_P12 or ZELVANE_CODESIGN_CERT/KEY): the PE files are unsigned")
$channel_signed || missing+=("channel key (ZELVANE_RELEASE_KEY): no latest.json")
case ${#missing[@]} in
0) say "complete: Authenticode-signed, and latest.json signed with the channel key" ;;
1) say "missing the ${missing[0]}" ;;
*) say "missing the ${missing[0]}; and the ${missing[1]}" ;;
esac
