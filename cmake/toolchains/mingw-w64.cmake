# Cross build for 64-bit Windows with Debian's mingw-w64; tests run through Wine.
#   scripts/windows-deps.sh                     # the cross-built libraries, once per their versions
#   cmake --preset windows                      # or: -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELVANE_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix compilers: the default (win32 thread model) has no std::thread or std::mutex in gcc 12.
set(CMAKE_C_COMPILER ${ZELVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVANE_MINGW_TRIPLET}-windres)

# The sysroot of scripts/windows-deps.sh (OpenSSL, utf8proc, cpp-httplib, nlohmann-json); zlib comes
# from the mingw root itself (libz-mingw-w64-dev).
if(NOT ZELVANE_WINDOWS_DEPS)
    if(DEFINED ENV{ZELVANE_WINDOWS_DEPS})
        set(ZELVANE_WINDOWS_DEPS "$ENV{ZELVANE_WINDOWS_DEPS}")
    else()
        set(ZELVANE_WINDOWS_DEPS /var/cache/zelvane/windows-deps)
    endif()
endif()
set(ZELVANE_WINDOWS_DEPS "${ZELVANE_WINDOWS_DEPS}" CACHE PATH "Sysroot of scripts/windows-deps.sh")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELVANE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${ZELVANE_WINDOWS_DEPS} /usr/${ZELVANE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# Static runtime (libgcc, libstdc++, winpthread): the executables then import system DLLs only,
# so they run from any folder, under Wine too, without the mingw DLLs beside them.
# mingw keeps the stack protector's runtime in libssp, which only the flag at link time brings in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -fstack-protector-strong")
# A release executable carries no symbol table (it has no debug info either): a third of its size.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Debian's `wine` picks the 64-bit loader when wine32 is absent; it prints a hint about wine32
# unless WINEDEBUG is -all, which the test script sets. wine64 itself is not on PATH there.
find_program(ZELVANE_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(ZELVANE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVANE_WINE})
endif()
