#!/usr/bin/env bash
# The installer's checks under Wine, run by scripts/test-windows.sh on a finished Windows build:
#   1. the release signer (built for Windows) signs ZelvaneSetup-<version>.exe and verifies the result;
#   2. a silent install lays out the installed build in the user's local programs folder, with a
#      Start-menu entry and an uninstaller; the installed executable is recognised as installed,
#      its --help and --status run, it registers the daily task (the PowerShell stand-in keeps it);
#   3. a silent uninstall takes the daily task away first and removes the installed build.
# Expects WINEPREFIX (an initialised prefix) and WINEDEBUG in the environment.
set -euo pipefail

build=${1:?usage: windows-installer-check.sh <Windows build folder>}
build=$(cd "$build" && pwd)
work=$(mktemp -d "$build/installer-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
    echo "installer check: $*" >&2
    exit 1
}
win() { winepath -w "$1" 2>/dev/null; }

installer=$(find "$build" -maxdepth 1 -name 'ZelvaneSetup-*.exe' -newer "$build/bin/ZelvanePromoCollector.exe" |
    sort | tail -n 1)
[[ -n $installer ]] || installer=$(find "$build" -maxdepth 1 -name 'ZelvaneSetup-*.exe' | sort | tail -n 1)
[[ -n $installer ]] || fail "no ZelvaneSetup-<version>.exe in $build"
version=$(basename "$installer" .exe)
version=${version#ZelvaneSetup-}

# ---- 1. Signing ------------------------------------------------------------------------------------
signer=(wine "$build/bin/zelvane-release-signer.exe")
"${signer[@]}" keygen --private "$(win "$work/key.pem")" --public "$(win "$work/public.pem")" >"$work/sign.log" 2>&1 ||
    fail "keygen: $(cat "$work/sign.log")"
"${signer[@]}" channel --url https://updates.example/latest.json --public "$(win "$work/public.pem")" \
    --out "$(win "$work/update-channel.json")" >>"$work/sign.log" 2>&1 || fail "channel: $(cat "$work/sign.log")"
"${signer[@]}" sign --key "$(win "$work/key.pem")" --channel "$(win "$work/update-channel.json")" \
    --version "$version" --installer "$(win "$installer")" --out "$(win "$work/release")" >>"$work/sign.log" 2>&1 ||
    fail "sign: $(cat "$work/sign.log")"
signed=$(find "$work/release" -name "zelvane-$version-*.exe")
[[ -n $signed && -f $work/release/latest.json ]] || fail "sign wrote no release: $(ls "$work/release")"
cmp -s "$signed" "$installer" || fail "the signed release is not the installer"
"${signer[@]}" verify --channel "$(win "$work/update-channel.json")" --envelope "$(win "$work/release/latest.json")" \
    --installer "$(win "$signed")" >>"$work/sign.log" 2>&1 || fail "verify: $(cat "$work/sign.log")"
echo "installer check: the release signer signed and verified $(basename "$installer") as $(basename "$signed")"

# ---- 2. Silent install -------------------------------------------------------------------------------
local_app_data=$(winepath -u "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
app_data=$(winepath -u "$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')")
target="$local_app_data/Programs/ZelvanePromoCollector"
shortcut="$app_data/Microsoft/Windows/Start Menu/Programs/Zelvane 프로모션 수집기.lnk"
rm -rf "$target"

wine "$installer" /S || fail "the silent install ended with $?"
wineserver -w
for file in ZelvanePromoCollector.exe ZelvanePromoCollector.package.json data/apply-update.ps1 \
    data/update-channel.json Uninstall.exe; do
    [[ -f $target/$file ]] || fail "not installed: $target/$file"
done
[[ ! -e $target/standin ]] || fail "the PowerShell stand-in must not be installed"
[[ -f $shortcut ]] || fail "no Start-menu entry: $shortcut"

# The installed program runs with the stand-in first on PATH, a home and a task store of the check's own.
export WINEPATH
WINEPATH=$(win "$build/standin")
export ZELVANE_PROMO_HOME ZELVANE_TASK_STORE
ZELVANE_PROMO_HOME=$(win "$work/home")
ZELVANE_TASK_STORE=$(win "$work/tasks.json")
program="$target/ZelvanePromoCollector.exe"
# Started from a shell, the windowed program writes to the shell's standard streams.
run_installed() {
    local code=0
    wine "$program" "$@" >"$work/out.txt" 2>&1 || code=$?
    wineserver -w
    output=$(tr -d '\r' <"$work/out.txt")
    return $code
}

run_installed --help || fail "--help ended with $?: $output"
[[ $output == *--pair* && $output == *--status* ]] || fail "--help printed no usage: $output"
# Only the installed build asks who owns the daily task before it takes one away.
run_installed --unregister || fail "--unregister ended with $?: $output"
[[ $output == *"예약이 없습니다(풀 것 없음)."* ]] || fail "not recognised as installed: $output"
run_installed --register || fail "--register ended with $?: $output"
run_installed --status || fail "--status ended with $?: $output"
[[ $output == *"v$version"* && $output == *"예약: "* && $output != *"예약: 없음"* &&
    $output != *"다른 설치가 건 예약"* ]] || fail "--status does not show the installed build's own task: $output"
echo "installer check: installed $version silently into $(win "$target"); --help, --register, --status ran"

# ---- 3. Silent uninstall -------------------------------------------------------------------------------
# The uninstaller copies itself away and returns at once: wineserver -w waits for the copy.
wine "$target/Uninstall.exe" /S >"$work/uninstall.txt" 2>&1 || fail "the silent uninstall ended with $?"
wineserver -w
grep -q "예약을 풀었습니다." "$work/uninstall.txt" || fail "the uninstaller did not unregister: $(cat "$work/uninstall.txt")"
[[ ! -e $target ]] || fail "left behind after uninstall: $(cd "$target" && find . | head)"
[[ ! -e $shortcut ]] || fail "the Start-menu entry stayed"
grep -q '"ZelvanePromoCollector-Daily"' "$work/tasks.json" 2>/dev/null &&
    fail "the uninstaller left the daily task: $(cat "$work/tasks.json")"
echo "installer check: the silent uninstall took the daily task away and removed the installed build"
