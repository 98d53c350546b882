# Runs clang-format over the sources listed in SOURCES_FILE, one per line: MODE "check" fails on a
# difference, MODE "fix" rewrites. A script, so that the build never prints the command line that
# names every source.
file(STRINGS "${SOURCES_FILE}" sources)
if(MODE STREQUAL "check")
    set(arguments --dry-run --Werror)
else()
    set(arguments -i)
endif()
execute_process(COMMAND "${CLANG_FORMAT}" ${arguments} ${sources} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "clang-format: the sources above differ from .clang-format (the `format` target fixes them)")
endif()
