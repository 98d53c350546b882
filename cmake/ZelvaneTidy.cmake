# Runs clang-tidy (.clang-tidy at the top of the tree) over every translation unit of the build
# whose source is ours: the project's .cpp files or, in a unity build, the unity files that include
# them; findings in our headers count, those in other projects' do not. Fails on any finding and
# prints only the findings. Needs a built tree: generated headers must exist.
if(DEFINED ENV{ZELVANE_JOBS})
    set(jobs $ENV{ZELVANE_JOBS})
else()
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
endif()
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" source_dir "${SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" build_dir "${BUILD_DIR}")
set(ours "${source_dir}/(src|tests|tools|fuzz)/")
execute_process(
    COMMAND "${RUN_CLANG_TIDY}" -clang-tidy-binary "${CLANG_TIDY}" -p "${BUILD_DIR}" -j ${jobs} -quiet
        # Compiler warnings are the compiler's: gcc's set is the one CI enforces.
        -extra-arg=-w
        "-header-filter=^${ours}"
        "^(${ours}|${build_dir}/.*/Unity/)"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
    string(REGEX REPLACE "\n[0-9]+ warnings? generated\\." "" output "${output}")
    message("${output}\n${errors}")
    message(FATAL_ERROR "clang-tidy: findings above (.clang-tidy names the checks)")
endif()
