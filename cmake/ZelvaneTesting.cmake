# GoogleTest from the Debian source package, built with our own flags (sanitizers, cross compiler).
set(ZELVANE_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest source tree")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${ZELVANE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
if(ZELVANE_SANITIZE OR ZELVANE_SANITIZE_THREAD)
    foreach(target gtest gtest_main gmock gmock_main)
        target_compile_options(${target} PRIVATE ${ZELVANE_SANITIZER_FLAGS})
    endforeach()
endif()
include(GoogleTest)

# Where every test of the suite keeps its temporary files and named-mutex locks.
set(ZELVANE_TEST_TMP ${CMAKE_BINARY_DIR}/test-tmp)
set(ZELVANE_TEST_RUNTIME ${CMAKE_BINARY_DIR}/test-runtime)

# Runs each named test with the suite's own temporary and runtime folders, which the suite's first
# step empties and its last checks (tests/CMakeLists.txt). POSIX only: under Wine the folders are
# the prefix's.
function(zelvane_test_environment)
    if(WIN32)
        return()
    endif()
    foreach(test IN LISTS ARGN)
        set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED suite_hygiene)
        set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
            "TMPDIR=${ZELVANE_TEST_TMP}" "XDG_RUNTIME_DIR=${ZELVANE_TEST_RUNTIME}")
    endforeach()
endfunction()

# One test executable per unit, registered as a single CTest test `zelvane.<unit>`.
function(zelvane_unit_test unit)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    set(target ${unit}_tests)
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE zelvane::settings GTest::gtest GTest::gmock ${ARG_LIBS})
    if(CMAKE_CROSSCOMPILING)
        # Whole output under Wine: the test script prints every skipped case with its reason from it.
        add_test(NAME zelvane.${unit} COMMAND ${target})
    else()
        add_test(NAME zelvane.${unit} COMMAND ${target} --gtest_brief=1)
    endif()
    set_tests_properties(zelvane.${unit} PROPERTIES LABELS "${unit};${ARG_LABELS}" TIMEOUT 600)
    zelvane_test_environment(zelvane.${unit})
endfunction()
