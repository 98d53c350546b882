# cpp-httplib as Debian ships it: a compiled library with OpenSSL, zlib and brotli support.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
if(NOT TARGET CppHttplib::CppHttplib)
    add_library(CppHttplib::CppHttplib ALIAS PkgConfig::CPP_HTTPLIB)
endif()
set(CppHttplib_FOUND TRUE)
