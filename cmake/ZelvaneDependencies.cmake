# Every library the tree takes from the system, with the lowest version it works with, found once
# here for every unit, tool and test. Windows: the cross-built sysroot of scripts/windows-deps.sh
# (the toolchain file points there) and the Qt for Windows of ZelvaneQt.
set(ZELVANE_OPENSSL_VERSION 3.0)
set(ZELVANE_NLOHMANN_JSON_VERSION 3.11)
set(ZELVANE_QT_VERSION 6.4)
set(ZELVANE_DBUS_VERSION 1.12)

find_package(Threads REQUIRED)
find_package(OpenSSL ${ZELVANE_OPENSSL_VERSION} REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json ${ZELVANE_NLOHMANN_JSON_VERSION} REQUIRED)
find_package(Utf8proc REQUIRED)
if(NOT WIN32)
    # The POSIX HTTPS client; on Windows WinHTTP, part of the system.
    find_package(CURL REQUIRED)
    # Desktop notifications through the session bus; on Windows the notification area of shell32.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(DBUS1 REQUIRED IMPORTED_TARGET GLOBAL dbus-1>=${ZELVANE_DBUS_VERSION})
endif()
if(ZELVANE_BUILD_TESTS)
    # The tests' in-process HTTP(S) servers.
    find_package(CppHttplib REQUIRED)
endif()

# Last: a cross build adds Qt's prefix to the search roots.
include(ZelvaneQt)
