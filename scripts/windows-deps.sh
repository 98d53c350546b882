#!/usr/bin/env bash
# Cross-builds the libraries of the Windows build into a sysroot outside the work tree and prints
# its path. The sysroot is keyed by the Debian versions it is built from (and by this script), so a
# second run with the same versions only prints the path.
#   OpenSSL libcrypto + libssl  from the `openssl` source, static, no modules/engines
#   utf8proc                    from the `utf8proc` source (one C file), static
#   cpp-httplib                 the single header of the `cpp-httplib` source (Debian installs a split one)
#   nlohmann-json               the headers of nlohmann-json3-dev
#   zlib                        libz-mingw-w64-dev, found by the toolchain in the mingw root
# ZELVANE_CACHE moves the cache folder (default /var/cache/zelvane; ZELVANE_DEPS_CACHE overrides it
# for this script alone). Needs root or sudo
# once, to add the deb-src entry `apt-get source` needs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${ZELVANE_DEPS_CACHE:-${ZELVANE_CACHE:-/var/cache/zelvane}}
triplet=x86_64-w64-mingw32
jobs=${ZELVANE_JOBS:-$(nproc)}

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
apt_get() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
log() { echo "windows-deps: $*" >&2; }

# The deb-src twins of the machine's own Debian deb entries, in one file of ours. Archive addresses
# come from the machine's sources, never from this repository.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/zelvane-deb-src.sources
    [[ -f $list ]] && return 0
    if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list.d/*.sources 2>/dev/null; then
        return 0
    fi
    local tmp
    tmp=$(mktemp)
    # deb822 files: every stanza whose Types holds `deb` becomes a `deb-src` stanza.
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
            {
                deb = 0; out = ""
                for (i = 1; i <= NF; i++) {
                    line = $i
                    if (line ~ /^#/) continue
                    if (line ~ /^Types:/) {
                        if (line ~ /[ \t]deb([ \t]|$)/) deb = 1
                        line = "Types: deb-src"
                    }
                    out = out line "\n"
                }
                if (deb && out ~ /debian/) printf "%s\n", out
            }' "$file" >>"$tmp"
    done
    # One-line lists: `deb [options] uri suite components` becomes the same with `deb-src`.
    if [[ -f /etc/apt/sources.list ]]; then
        local line
        while read -r line; do
            local uri suite comps opts=""
            set -- $line
            shift
            if [[ ${1:-} == \[* ]]; then
                while [[ $1 != *\] ]]; do opts+="$1 "; shift; done
                opts+="$1"; shift
            fi
            uri=$1; suite=$2; shift 2; comps="$*"
            printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n' "$uri" "$suite" "$comps" >>"$tmp"
            [[ -n $opts ]] && log "ignoring options of '$line'"
        done < <(grep -E '^deb[[:space:]]' /etc/apt/sources.list | grep -i debian || true)
    fi
    if [[ ! -s $tmp ]]; then
        rm -f "$tmp"
        log "no Debian deb entry found in /etc/apt/sources.list(.d) to derive a deb-src entry from"
        exit 1
    fi
    "${sudo[@]}" install -m 0644 "$tmp" "$list"
    rm -f "$tmp"
    log "added $list"
    apt_get update -qq
}

candidate() {
    apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }'
}

# Packages whose lists may be absent on a fresh machine: ask apt once.
for tool in "$triplet-gcc-posix" "$triplet-ar" dpkg-source make perl; do
    command -v "$tool" >/dev/null 2>&1 || { log "'$tool' not found (scripts/setup-debian.sh installs it)"; exit 1; }
done

openssl_v=$(candidate openssl)
utf8proc_v=$(candidate libutf8proc-dev)
httplib_v=$(candidate libcpp-httplib-dev)
json_v=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null || true)
zlib_v=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev 2>/dev/null || true)
gcc_v=$("$triplet-gcc-posix" -dumpfullversion)
if [[ -z $openssl_v || -z $utf8proc_v || -z $httplib_v ]]; then
    apt_get update -qq
    openssl_v=$(candidate openssl)
    utf8proc_v=$(candidate libutf8proc-dev)
    httplib_v=$(candidate libcpp-httplib-dev)
fi
for v in openssl_v utf8proc_v httplib_v json_v zlib_v; do
    [[ -n ${!v} ]] || { log "no version for ${v%_v} (install the packages of scripts/debian-packages.txt)"; exit 1; }
done

# Raise when the way the sysroot is built changes: a new key then builds it again.
recipe=1
versions=$(printf 'openssl %s\nutf8proc %s\ncpp-httplib %s\nnlohmann-json %s\nzlib-mingw %s\nmingw-gcc %s\nrecipe %s\n' \
    "$openssl_v" "$utf8proc_v" "$httplib_v" "$json_v" "$zlib_v" "$gcc_v" \
    "$recipe")
key=$(printf '%s' "$versions" | sha256sum | cut -c1-16)
sysroot=$cache/windows-deps-$key

if [[ -f $sysroot/VERSIONS ]] && [[ "$(cat "$sysroot/VERSIONS")" == "$versions" ]]; then
    echo "$sysroot"
    exit 0
fi

ensure_deb_src
"${sudo[@]}" mkdir -p "$cache"
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
staging=$work/sysroot
mkdir -p "$staging/include" "$staging/lib"

# Unpacks the source of a package into the current folder and prints its folder. The wanted
# version first (the binary's candidate); when the archive no longer holds that source (a security
# update's source can be withdrawn from the mirror), the newest other version it lists.
fetch_source() {
    local package=$1 wanted=$2 version
    for version in "$wanted" $(apt-cache showsrc "$package" | awk '/^Version:/ { print $2 }' |
        sort -rV | grep -vxF "$wanted"); do
        if apt-get source -qq --only-source "$package=$version" >/dev/null 2>"$work/$package-source.log"; then
            [[ $version == "$wanted" ]] || log "$package $wanted has no source in the archive; using $version"
            echo "$package $version" >>"$staging/SOURCES"
            find "$work" -maxdepth 1 -type d -name "$package-*" | head -n1
            return 0
        fi
        rm -rf "$work/$package"-* "$work/$package"_*
    done
    cat "$work/$package-source.log" >&2
    log "no source of $package could be fetched"
    exit 1
}

log "OpenSSL $openssl_v"
src=$(fetch_source openssl "$openssl_v")
(
    cd "$src"
    ./Configure mingw64 no-shared no-tests no-module no-legacy no-engine no-dso \
        --cross-compile-prefix="$triplet-" >"$work/openssl-configure.log" 2>&1
    make -j "$jobs" build_libs >"$work/openssl-make.log" 2>&1
) || {
    tail -n 40 "$work"/openssl-*.log >&2
    exit 1
}
cp "$src/libcrypto.a" "$src/libssl.a" "$staging/lib/"
cp -r "$src/include/openssl" "$staging/include/"

log "utf8proc $utf8proc_v"
src=$(fetch_source utf8proc "$utf8proc_v")
"$triplet-gcc-posix" -O2 -DUTF8PROC_STATIC -c "$src/utf8proc.c" -o "$work/utf8proc.o"
"$triplet-ar" rcs "$staging/lib/libutf8proc.a" "$work/utf8proc.o"
cp "$src/utf8proc.h" "$staging/include/"

log "cpp-httplib $httplib_v"
src=$(fetch_source cpp-httplib "$httplib_v")
cp "$src/httplib.h" "$staging/include/"

log "nlohmann-json $json_v"
cp -r /usr/include/nlohmann "$staging/include/"
mkdir -p "$staging/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$staging/share/cmake/"

printf '%s' "$versions" >"$staging/VERSIONS"
rm -rf "$sysroot"
mv "$staging" "$sysroot"
# A stable name for the current sysroot, which the CMake preset uses.
ln -sfn "$(basename "$sysroot")" "$cache/windows-deps"
# Older sysroots of this machine are of no more use.
find "$cache" -maxdepth 1 -name 'windows-deps-*' -type d ! -name "$(basename "$sysroot")" \
    -exec rm -rf {} +
echo "$sysroot"
