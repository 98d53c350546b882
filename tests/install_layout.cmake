# cmake -DBUILD_DIR=<build> -DPREFIX=<folder> -P install_layout.cmake: the installed layout, then the
# component "tests" on top of it.
foreach(component IN ITEMS "" tests)
    set(args --install ${BUILD_DIR} --prefix ${PREFIX})
    if(component)
        list(APPEND args --component ${component})
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cmake ${args} failed")
    endif()
endforeach()
