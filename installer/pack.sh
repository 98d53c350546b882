#!/usr/bin/env bash
# Packs a staged installed layout (`cmake --install --prefix <stage>`) into the installer:
#   1. leaves out what the program does not use (the POSIX PowerShell stand-in);
#   2. strips every PE file of its symbols and debug sections;
#   3. signs every PE file with Authenticode when a code-signing key is given (scripts/sign-pe.sh);
#   4. sets every file's time, and strip's PE time stamps, to SOURCE_DATE_EPOCH;
#   5. lists the files for NSIS in a fixed order, and runs makensis, which signs the uninstaller it
#      writes and the installer itself when a key is given.
# The list of installed files (installed_files.cmake) is in the stage already.
# Run by the `installer` target of a Windows build; the same commit gives the same unsigned installer.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sign="$here/../scripts/sign-pe.sh"
stage='' version='' out='' strip='' makensis=makensis epoch=''
while [[ $# -gt 0 ]]; do
    case $1 in
    --stage) stage=$2 ;;
    --version) version=$2 ;;
    --out) out=$2 ;;
    --strip) strip=$2 ;;
    --makensis) makensis=$2 ;;
    --source-date-epoch) epoch=$2 ;;
    *)
        echo "pack: unknown argument $1" >&2
        exit 2
        ;;
    esac
    shift 2
done
[[ -d $stage && -n $version && -n $out && -n $strip ]] || {
    echo "usage: pack.sh --stage <folder> --version <x.y.z> --out <exe> --strip <strip> [--makensis <makensis>] [--source-date-epoch <s>]" >&2
    exit 2
}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-${epoch:-0}}
export LC_ALL=C

rm -rf "$stage/standin"

pe_files() { (cd "$stage" && find . -type f \( -iname '*.exe' -o -iname '*.dll' \) | sed 's|^\./||' | sort); }
# strip writes SOURCE_DATE_EPOCH as the PE time stamp, in place of the link's wall-clock time.
pe_files | (cd "$stage" && xargs -r "$strip" --strip-unneeded)

signing=false
if bash "$sign" --configured; then
    signing=true
    pe_files | (cd "$stage" && xargs -r bash "$sign")
fi

find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# NSIS would take a folder's files in the order the file system gives them: list them instead.
lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
files="$lists/files.nsh"
: >"$files"
folder=''
while IFS= read -r rel; do
    dir=$(dirname "$rel")
    [[ $dir == . ]] && dir=''
    if [[ $dir != "$folder" || ! -s $files ]]; then
        printf 'SetOutPath "$INSTDIR%s"\n' "${dir:+\\${dir//\//\\}}" >>"$files"
        folder=$dir
    fi
    printf 'File "%s\\%s"\n' "$stage" "${rel//\//\\}" >>"$files"
done < <(cd "$stage" && find . -type f | sed 's|^\./||' | sort)

defines=(-DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$out" -DFILES="$files")
$signing && defines+=(-DSIGN_SCRIPT="$sign")
"$makensis" -V2 "${defines[@]}" "$here/ZelvaneSetup.nsi"
