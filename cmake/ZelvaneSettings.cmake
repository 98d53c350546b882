# Common settings every target of ours links: language level, warnings, hardening, sanitizers.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

add_library(zelvane_settings INTERFACE)
add_library(zelvane::settings ALIAS zelvane_settings)
target_compile_features(zelvane_settings INTERFACE cxx_std_20)

if(MSVC)
    target_compile_options(zelvane_settings INTERFACE /W4 /permissive- /utf-8)
    if(ZELVANE_WARNINGS_AS_ERRORS)
        target_compile_options(zelvane_settings INTERFACE /WX)
    endif()
else()
    target_compile_options(zelvane_settings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wnon-virtual-dtor
        -fstack-protector-strong)
    if(ZELVANE_WARNINGS_AS_ERRORS)
        target_compile_options(zelvane_settings INTERFACE -Werror)
    endif()
    # GCC 12 sees overlapping copies in libstdc++'s own string concatenation at -O2 (a known false
    # positive of -Wrestrict there), which the optimised Windows build meets in our code.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(zelvane_settings INTERFACE -Wno-restrict)
    endif()
    target_compile_definitions(zelvane_settings INTERFACE
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
    # No build paths in the outputs (__FILE__, source locations): two folders build the same bytes.
    # The build folder's map comes last, so it wins for a build folder inside the source tree.
    target_compile_options(zelvane_settings INTERFACE
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
endif()

if(WIN32)
    target_compile_definitions(zelvane_settings INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
endif()

if(ZELVANE_SANITIZE AND ZELVANE_SANITIZE_THREAD)
    message(FATAL_ERROR "ZELVANE_SANITIZE and ZELVANE_SANITIZE_THREAD exclude each other")
endif()
if(ZELVANE_SANITIZE_THREAD)
    set(ZELVANE_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
    target_compile_options(zelvane_settings INTERFACE ${ZELVANE_SANITIZER_FLAGS})
    target_link_options(zelvane_settings INTERFACE ${ZELVANE_SANITIZER_FLAGS})
endif()
if(ZELVANE_SANITIZE)
    set(ZELVANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_compile_options(zelvane_settings INTERFACE ${ZELVANE_SANITIZER_FLAGS})
    target_link_options(zelvane_settings INTERFACE ${ZELVANE_SANITIZER_FLAGS})
endif()
if(ZELVANE_FUZZ)
    # Every unit carries the coverage counters, not only the fuzz targets' own files: the fuzzers
    # steer by what the readers they drive execute.
    target_compile_options(zelvane_settings INTERFACE -fsanitize=fuzzer-no-link)
    target_link_options(zelvane_settings INTERFACE -fsanitize=fuzzer-no-link)
endif()
