#!/usr/bin/env bash
# Cross-builds qtbase (Core, Gui, Widgets) for 64-bit Windows with mingw-w64 from Debian's own
# source package, against Debian's host tools of the same version (QT_HOST_PATH=/usr). Qt is
# LGPL-3: it is built as DLLs, shipped beside the executable.
#
# The result is cached outside the work tree, keyed by the Qt version and the configure flags, so a
# machine that has built it once skips the build. Prints the install prefix on its last line;
# <cache>/qt-windows links to it.
#
#   scripts/build-qt-windows.sh [-j N]
#
# Environment: ZELVANE_CACHE (default /var/cache/zelvane), ZELVANE_QT_JOBS (default: nproc).
# Needs: qt6-base-dev qt6-base-dev-tools g++-mingw-w64-x86-64 cmake ninja-build dpkg-dev.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
qt_version=6.4.2
jobs="${ZELVANE_QT_JOBS:-$(nproc)}"
if [[ "${1:-}" == "-j" && -n "${2:-}" ]]; then
    jobs=$2
fi

flags=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=ON
    -DQT_BUILD_EXAMPLES=OFF
    -DQT_BUILD_TESTS=OFF
    -DQT_BUILD_BENCHMARKS=OFF
    # FEATURE_opengl=OFF alone still leaves dynamic GL on.
    -DINPUT_opengl=no
    -DFEATURE_opengl=OFF
    # Debian's source drops the tablet headers.
    -DFEATURE_tabletevent=OFF
    -DFEATURE_pkg_config=OFF
    -DFEATURE_dbus=OFF
    -DFEATURE_sql=OFF
    -DFEATURE_network=OFF
    -DFEATURE_testlib=OFF
    -DFEATURE_printsupport=OFF
    -DFEATURE_concurrent=OFF
    -DFEATURE_xml=OFF
    # The program reads PNG and ICO only: no JPEG or GIF plugin. (Direct2D stays: without it Qt 6.4
    # leaves the platform plugin's DirectWrite font database unbuilt.)
    -DFEATURE_jpeg=OFF
    -DFEATURE_gif=OFF
    -DFEATURE_system_zlib=OFF
    -DFEATURE_system_png=OFF
    -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_freetype=OFF
    -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_doubleconversion=OFF
)

# The key: version, flags and compiler; any change gives a new folder. The toolchain file is left
# out so that changes to it for the program's own build do not cost a Qt build.
# Reproducible DLLs (the same in any cache folder): the build paths are mapped away and the link
# writes no time stamp; these flags name folders, so the key names them by this recipe line.
reproducible_recipe="file-prefix-map, no-insert-timestamp, SOURCE_DATE_EPOCH from the changelog"
key_input="$qt_version
${flags[*]}
$reproducible_recipe
$(x86_64-w64-mingw32-g++-posix --version | head -n 1)"
key=$(printf '%s' "$key_input" | sha256sum | cut -c1-16)
cache_root="${ZELVANE_CACHE:-/var/cache/zelvane}"
prefix="$cache_root/qt-windows-$qt_version-$key"

# "qt-windows" beside it names the current one, which the Windows build uses by default.
current="$cache_root/qt-windows"
if [[ -f "$prefix/.zelvane-complete" ]]; then
    ln -sfn "$prefix" "$current"
    echo "build-qt-windows: cached"
    echo "$prefix"
    exit 0
fi

for tool in cmake ninja x86_64-w64-mingw32-g++-posix dpkg-source apt-get; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "build-qt-windows: '$tool' not found" >&2
        exit 1
    fi
done
host_moc=/usr/lib/qt6/libexec/moc
host_cmake=/usr/lib/x86_64-linux-gnu/cmake
if [[ ! -x "$host_moc" || ! -d "$host_cmake/Qt6CoreTools" ]]; then
    echo "build-qt-windows: Debian's Qt host tools are missing (install qt6-base-dev qt6-base-dev-tools)" >&2
    exit 1
fi
host_version=$("$host_moc" -v | awk '{print $2}')
if [[ "$host_version" != "$qt_version" ]]; then
    echo "build-qt-windows: host tools are Qt $host_version, need $qt_version" >&2
    exit 1
fi

work="$cache_root/work-qt-windows-$qt_version-$key"
rm -rf "$work"
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" \
    "$work/src"

# A private apt configuration that knows the source entries matching the machine's own binary
# entries; the system's lists are left as they are.
derive_deb_src() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$f" ]] || continue
        # deb822 stanzas: keep those of type deb, turn them into deb-src.
        awk 'BEGIN { RS=""; ORS="\n\n" }
             /(^|\n)Types:[^\n]*deb([ \n]|$)/ {
                 gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
             }' "$f"
    done >"$work/apt/sources.list.d/zelvane-src.sources"
    local list
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f "$list" ]] || continue
        sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
    done >"$work/apt/sources.list.d/zelvane-src.list"
}
derive_deb_src
apt_opts=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
    -o "Dir::State::Lists=$work/apt/lists"
    -o "Dir::Cache=$work/apt/cache"
    -o "APT::Sandbox::User=root"
)
echo "build-qt-windows: fetching Debian's qt6-base source ($(date +%T))"
apt-get "${apt_opts[@]}" -qq update
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq --download-only source "qt6-base=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)")
(cd "$work/src" && dpkg-source --no-check -x ./*.dsc qtbase >/dev/null)

echo "build-qt-windows: configuring ($(date +%T))"
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$work/src/qtbase/debian/changelog" -STimestamp)
path_maps="-ffile-prefix-map=$work/src/qtbase/=qtbase/ -ffile-prefix-map=$work/build/="
cmake -S "$work/src/qtbase" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake" \
    -DCMAKE_C_FLAGS="$path_maps" -DCMAKE_CXX_FLAGS="$path_maps" \
    -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--no-insert-timestamp -DCMAKE_MODULE_LINKER_FLAGS=-Wl,--no-insert-timestamp \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${flags[@]}" >"$work/configure.log" 2>&1 ||
    {
        tail -n 60 "$work/configure.log" >&2
        exit 1
    }

echo "build-qt-windows: building with $jobs jobs ($(date +%T))"
nice cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || {
    grep -m 20 -B 2 -A 8 'error' "$work/build.log" >&2 || tail -n 60 "$work/build.log" >&2
    exit 1
}
rm -rf "$prefix"
cmake --install "$work/build" >"$work/install.log" 2>&1

# The mingw runtime the Qt DLLs import, so that the bin folder is complete to copy beside an exe.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
for dll in "$gcc_dir/libstdc++-6.dll" "$gcc_dir/libgcc_s_seh-1.dll" \
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll; do
    cp "$dll" "$prefix/bin/"
done
printf '%s\n' "$key_input" >"$prefix/.zelvane-complete"
ln -sfn "$prefix" "$current"
rm -rf "$work"
echo "build-qt-windows: done ($(date +%T))"
echo "$prefix"
