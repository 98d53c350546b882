#!/usr/bin/env bash
# Checks that a release build is reproducible: the same commit, built twice in two folders at two
# times, gives byte-identical unsigned files (program, DLLs, data, licences, installer and the
# uninstaller inside it). Names the first file that differs and exits 1; exits 0 when all match.
#
#   scripts/check-reproducible.sh                       two whole release builds of HEAD (release.sh)
#   scripts/check-reproducible.sh --installer <build>   the installer step alone, packed twice from two
#                                                       stagings of one finished Windows build (CI)
#   scripts/check-reproducible.sh --qt                  Qt for Windows built twice into two cache
#                                                       folders (scripts/build-qt-windows.sh; long)
#
# Whenever osslsigncode is there, the program and each DLL are also signed with a throw-away
# certificate and the signature removed again: the result must equal the unsigned file apart from
# the PE checksum and the padding that signing adds.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export LC_ALL=C
unset ZELVANE_CODESIGN_P12 ZELVANE_CODESIGN_PASSWORD ZELVANE_CODESIGN_CERT ZELVANE_CODESIGN_KEY ZELVANE_RELEASE_KEY
mode=release build=''
case ${1:-} in
'') ;;
--installer)
    mode=installer
    build=$(cd "${2:?usage: check-reproducible.sh --installer <Windows build folder>}" && pwd)
    ;;
--qt) mode=qt ;;
*)
    sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
work="$root/build-reproducible"
rm -rf "$work"
mkdir -p "$work"
started=$(date +%s)
say() { echo "check-reproducible: $*"; }

# Compares two folders file by file; names the first difference.
same_folders() {
    local a=$1 b=$2 list_a list_b
    list_a=$(cd "$a" && find . -type f | sort)
    list_b=$(cd "$b" && find . -type f | sort)
    if [[ $list_a != "$list_b" ]]; then
        say "DIFFERENT file lists: $(diff <(echo "$list_a") <(echo "$list_b") | grep '^[<>]' | head -n 1)"
        return 1
    fi
    local file
    while IFS= read -r file; do
        if ! cmp -s "$a/$file" "$b/$file"; then
            say "DIFFERENT: ${file#./} (first at byte $(cmp "$a/$file" "$b/$file" | awk '{ print $5 }' | tr -d ,))"
            return 1
        fi
    done <<<"$list_a"
}

# A signed copy with its signature removed equals the file apart from the checksum and padding.
signature_round_trip() {
    local folder=$1 certs="$work/codesign" count=0 pe
    command -v osslsigncode >/dev/null || return 0
    "$root/scripts/make-test-codesign.sh" "$certs"
    while IFS= read -r pe; do
        rm -f "$work/signed.pe" "$work/removed.pe"
        osslsigncode sign -certs "$certs/cert.pem" -key "$certs/key.pem" -h sha256 -in "$pe" -out "$work/signed.pe" \
            >/dev/null
        osslsigncode remove-signature -in "$work/signed.pe" -out "$work/removed.pe" >/dev/null
        local size lfanew checksum
        size=$(stat -c %s "$pe")
        lfanew=$(od -An -tu4 -j 60 -N 4 "$pe" | tr -d ' ')
        checksum=$((lfanew + 88))
        # cmp -l numbers bytes from 1; only the four checksum bytes may differ within the file's length.
        if cmp -l -n "$size" "$pe" "$work/removed.pe" |
            awk -v lo=$((checksum + 1)) -v hi=$((checksum + 4)) '$1 < lo || $1 > hi { bad = 1 } END { exit !bad }'; then
            say "DIFFERENT after signing and removing the signature: $pe"
            return 1
        fi
        tail -c +$((size + 1)) "$work/removed.pe" | tr -d '\0' | grep -q . && {
            say "DIFFERENT after removing the signature (more than padding): $pe"
            return 1
        }
        count=$((count + 1))
    done < <(find "$folder" -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort)
    say "signing and removing the signature gives back all $count PE files (apart from checksum and padding)"
}

case $mode in
release)
    # Objects from a compiler cache would hide a compiler that does not repeat itself.
    export CCACHE_DISABLE=1
    "$root/scripts/release.sh" --work "$work/a" --out "$work/a/release" | tail -n 1
    sleep 2 # a later wall-clock second for every time stamp the second build might take
    "$root/scripts/release.sh" --work "$work/b" --out "$work/b/release" | tail -n 1
    same_folders "$work/a/src/build-windows/installer/stage" "$work/b/src/build-windows/installer/stage"
    same_folders "$work/a/release" "$work/b/release"
    signature_round_trip "$work/a/src/build-windows/installer/stage"
    ;;
installer)
    version=$(sed -n 's/^project(ZelvanePromoCollector VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
    epoch=$(sed -n 's/^ZELVANE_SOURCE_DATE_EPOCH:STRING=//p' "$build/CMakeCache.txt")
    for side in a b; do
        cmake --install "$build" --prefix "$work/$side/stage" >/dev/null
        cmake -DSTAGE="$work/$side/stage" -DOUT="$work/$side/stage/ZelvanePromoCollector.files" \
            -P "$root/installer/installed_files.cmake"
        mkdir -p "$work/$side/setup"
        SOURCE_DATE_EPOCH=$epoch bash "$root/installer/pack.sh" --stage "$work/$side/stage" --version "$version" \
            --out "$work/$side/setup/ZelvaneSetup-$version.exe" --strip "$strip" --source-date-epoch "$epoch"
        sleep 1
    done
    same_folders "$work/a" "$work/b"
    signature_round_trip "$work/a/stage"
    ;;
qt)
    for side in a b; do
        ZELVANE_CACHE="$work/$side" "$root/scripts/build-qt-windows.sh" | tail -n 1
    done
    # What ships: the DLLs as the installer strips them.
    for side in a b; do
        mkdir -p "$work/$side/shipped"
        (cd "$work/$side/qt-windows" && find bin plugins -iname '*.dll' | while IFS= read -r dll; do
            mkdir -p "$work/$side/shipped/$(dirname "$dll")"
            cp "$dll" "$work/$side/shipped/$dll"
        done)
        (cd "$work/$side/shipped" && find . -iname '*.dll' -print0 | SOURCE_DATE_EPOCH=0 xargs -0 x86_64-w64-mingw32-strip --strip-unneeded)
    done
    same_folders "$work/a/shipped" "$work/b/shipped"
    ;;
esac
say "identical ($mode, $(($(date +%s) - started)) s)"
