# The kit's data files, made at build time into the runtime folder and installed into data/: the four
# Pretendard fonts with their licence (fetched with npm pack and checked by SHA-256) and icon.ico
# (drawn by tools/icon_maker; in a cross build it runs through the emulator). Target: data_files.
set(ZELVANE_FONT_DIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fonts)
set(ZELVANE_FONT_FILES Pretendard-Regular.otf Pretendard-Medium.otf Pretendard-SemiBold.otf Pretendard-Bold.otf
    OFL.txt)
list(TRANSFORM ZELVANE_FONT_FILES PREPEND ${ZELVANE_FONT_DIR}/ OUTPUT_VARIABLE ZELVANE_FONT_OUTPUTS)
add_custom_command(OUTPUT ${ZELVANE_FONT_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -DCACHE_DIR=${CMAKE_BINARY_DIR}/_deps/pretendard -DOUT_DIR=${ZELVANE_FONT_DIR}
        -DSUMS=${PROJECT_SOURCE_DIR}/cmake/pretendard.sha256 -P ${PROJECT_SOURCE_DIR}/cmake/FetchPretendard.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pretendard.sha256 ${PROJECT_SOURCE_DIR}/cmake/FetchPretendard.cmake
    COMMENT "Fetching the Pretendard fonts (npm pack pretendard@1.3.9)" VERBATIM)

add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/icon.ico
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:icon_maker> ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/icon.ico
    DEPENDS icon_maker COMMENT "Drawing icon.ico" VERBATIM)
add_custom_target(data_files ALL DEPENDS ${ZELVANE_FONT_OUTPUTS} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/icon.ico)
# The install copies these beside the executable: building the executable alone must make them too.
add_dependencies(ZelvanePromoCollector data_files)
install(FILES ${ZELVANE_FONT_OUTPUTS} DESTINATION data/fonts)
install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/icon.ico DESTINATION data)
