# zelvane_add_unit(<name> [SOURCES <file>...] [PUBLIC <target>...] [PRIVATE <target>...])
#
# One static library per unit, reached as zelvane::<name>, whose includes are rooted at src/ (so
# that every include names its unit) and which builds with the common settings.
function(zelvane_add_unit name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;PUBLIC;PRIVATE")
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "zelvane_add_unit(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    add_library(zelvane::${name} ALIAS ${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE zelvane::settings ${ARG_PRIVATE})
endfunction()
