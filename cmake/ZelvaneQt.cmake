# Qt 6 Widgets for the kit and the window (and Qt Test for the controller's tests on Linux; the Qt
# for Windows has no Test module).
#
# A cross build finds the Qt for Windows that scripts/build-qt-windows.sh made (it prints the
# prefix), with the host's Qt tools from QT_HOST_PATH. Qt is LGPL-3: there its DLLs (and the mingw
# runtime they import) go beside the executables, with the platform plugins, the icon reader and
# the style in their plugin folders, in the build tree and in the installed layout.
set(ZELVANE_QT_PREFIX "/var/cache/zelvane/qt-windows" CACHE PATH
    "Qt for the target system, outside the cross compiler's root (cross builds only)")
if(CMAKE_CROSSCOMPILING AND ZELVANE_QT_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${ZELVANE_QT_PREFIX})
    list(APPEND CMAKE_PREFIX_PATH ${ZELVANE_QT_PREFIX})
    if(NOT QT_HOST_PATH)
        set(QT_HOST_PATH /usr CACHE PATH "Qt host tools")
    endif()
    # Debian keeps the host Qt's CMake files under the multiarch folder.
    if(NOT QT_HOST_PATH_CMAKE_DIR AND EXISTS /usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo)
        set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Qt host tools' CMake files")
    endif()
endif()

set(ZELVANE_QT_COMPONENTS Core Gui Widgets)
if(ZELVANE_BUILD_TESTS AND NOT WIN32)
    list(APPEND ZELVANE_QT_COMPONENTS Test)
endif()
find_package(Qt6 ${ZELVANE_QT_VERSION} REQUIRED COMPONENTS ${ZELVANE_QT_COMPONENTS})

if(WIN32)
    get_target_property(ZELVANE_QT_CORE_DLL Qt6::Core IMPORTED_LOCATION_RELEASE)
    get_filename_component(ZELVANE_QT_BIN ${ZELVANE_QT_CORE_DLL} DIRECTORY)
    get_filename_component(ZELVANE_QT_PLUGINS ${ZELVANE_QT_BIN}/../plugins ABSOLUTE)
    set(ZELVANE_QT_DLLS Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    foreach(dll IN LISTS ZELVANE_QT_DLLS)
        file(COPY ${ZELVANE_QT_BIN}/${dll} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
        install(FILES ${ZELVANE_QT_BIN}/${dll} DESTINATION .)
    endforeach()
    foreach(plugin platforms/qwindows.dll platforms/qoffscreen.dll imageformats/qico.dll styles/qwindowsvistastyle.dll)
        get_filename_component(folder ${plugin} DIRECTORY)
        file(COPY ${ZELVANE_QT_PLUGINS}/${plugin} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${folder})
        install(FILES ${ZELVANE_QT_PLUGINS}/${plugin} DESTINATION ${folder})
    endforeach()
endif()
