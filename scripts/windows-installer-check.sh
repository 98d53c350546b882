#!/usr/bin/env bash
# The installer's checks under Wine, run by scripts/test-windows.sh on a finished Windows build:
#   1. the release signer (built for Windows) signs ZelvaneSetup-<version>.exe and verifies the result;
#   2. a silent install lays out the installed build in the user's local programs folder, with a
#      Start-menu entry and an uninstaller; the installed executable is recognised as installed,
#      its --help and --status run, it registers the daily task (the PowerShell stand-in keeps it);
#   3. a silent uninstall takes the daily task away first and removes the installed build;
#   4. a folder of the user's own is refused, the user's files in an install outlive an update and
#      the uninstall, two installs keep an uninstall entry each, a silent install waits for a running copy.
# Expects WINEPREFIX (an initialised prefix) and WINEDEBUG in the environment.
set -euo pipefail

build=${1:?usage: windows-installer-check.sh <Windows build folder>}
build=$(cd "$build" && pwd)
work=$(mktemp -d "$build/installer-check.XXXXXX")
holder=""
trap 'if [[ -n $holder ]]; then kill "$holder" 2>/dev/null || true; fi; rm -rf "$work"' EXIT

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

# ---- 4. Folders of the user's own, a running copy, a second install ----------------------------------
uninstall_root='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The InstallLocation of an uninstall entry; empty when there is no such entry.
entry_location() {
    { wine reg query "$uninstall_root\\$1" /v InstallLocation 2>/dev/null || true; } | tr -d '\r' |
        sed -n 's/.*REG_SZ[[:space:]]*//p'
}

# A folder that holds the user's files and is no earlier install is refused, and left as it was.
mkdir -p "$work/documents"
echo "mine" >"$work/documents/notes.txt"
code=0
wine "$installer" /S "/D=$(win "$work/documents")" || code=$?
wineserver -w
[[ $code -ne 0 ]] || fail "installed into a folder of the user's own"
[[ ! -e $work/documents/ZelvanePromoCollector.exe && $(cat "$work/documents/notes.txt") == mine ]] ||
    fail "the refused install changed the folder: $(cd "$work/documents" && find . | head)"

# (NSIS takes "/D=" only unquoted, as the last argument: these folders have no spaces.)
# An empty folder takes the install; the user's files put into it later outlive an update and
# the uninstall, which remove exactly what was installed.
first="$work/first-app"
mkdir -p "$first"
wine "$installer" /S "/D=$(win "$first")" || fail "the install into an empty folder ended with $?"
wineserver -w
[[ -f $first/ZelvanePromoCollector.exe && -f $first/ZelvanePromoCollector.files ]] ||
    fail "not installed into $first"
echo "mine" >"$first/notes.txt"
echo "mine" >"$first/data/my-fonts.txt"
wine "$installer" /S "/D=$(win "$first")" || fail "the update in place ended with $?"
wineserver -w
[[ -f $first/notes.txt && -f $first/data/my-fonts.txt && -f $first/data/update-channel.json ]] ||
    fail "the update lost a file: $(cd "$first" && find . | head -20)"

# A second install elsewhere has an entry of its own; the first keeps its own.
second="$work/second-app"
wine "$installer" /S "/D=$(win "$second")" || fail "the second install ended with $?"
wineserver -w
first_entry=""
second_entry=""
for key in ZelvanePromoCollector ZelvanePromoCollector.{2..9}; do
    location=$(entry_location "$key")
    [[ $location == "$(win "$first")" ]] && first_entry=$key
    [[ $location == "$(win "$second")" ]] && second_entry=$key
done
[[ -n $first_entry && -n $second_entry && $first_entry != "$second_entry" ]] ||
    fail "the two installs do not keep an uninstall entry each (first: '$first_entry', second: '$second_entry')"

# While a copy of the program runs (it holds the program mutex), a silent install waits for it
# and replaces nothing; once it has ended, the install goes on.
wine "$build/bin/platform_tests.exe" --zelvane-child hold-named-mutex 'Local\ZelvanePromoCollector' \
    >"$work/holder.txt" 2>&1 &
holder=$!
for _ in $(seq 100); do
    [[ -s $work/holder.txt ]] && break
    sleep 0.1
done
before=$(stat -c %Y "$first/ZelvanePromoCollector.exe")
touch -d '2001-01-01' "$first/ZelvanePromoCollector.exe"
wine "$installer" /S "/D=$(win "$first")" &
installing=$!
sleep 3
kill -0 "$installing" 2>/dev/null || fail "the silent install did not wait for the running copy"
[[ $(stat -c %Y "$first/ZelvanePromoCollector.exe") -lt $before ]] ||
    fail "the silent install replaced the executable of a running copy"
kill "$holder" 2>/dev/null || true
wait "$installing" || fail "the install after the copy ended failed with $?"
wineserver -w
[[ $(stat -c %Y "$first/ZelvanePromoCollector.exe") -ge $before ]] || fail "the waiting install did not install"

wine "$first/Uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstall of the first install ended with $?"
wineserver -w
[[ -f $first/notes.txt && -f $first/data/my-fonts.txt ]] || fail "the uninstall removed the user's files"
[[ ! -e $first/ZelvanePromoCollector.exe && ! -e $first/data/update-channel.json && ! -e $first/platforms ]] ||
    fail "the uninstall left installed files: $(cd "$first" && find . | head -20)"
[[ -z $(entry_location "$first_entry") && $(entry_location "$second_entry") == "$(win "$second")" ]] ||
    fail "the uninstall took the wrong uninstall entry"
wine "$second/Uninstall.exe" /S >/dev/null 2>&1 || fail "the uninstall of the second install ended with $?"
wineserver -w
[[ ! -e $second ]] || fail "left behind after the second uninstall: $(cd "$second" && find . | head)"
echo "installer check: a foreign folder refused; the user's files outlived an update and the uninstall;" \
    "two installs kept an entry each; a silent install waited for the running copy"
