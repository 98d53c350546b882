# Writes the list of what the installer lays down, relative to the install folder with Windows
# separators: the files first, then their folders, deepest first, each ending in "\". The installer
# packs the list beside the program; a later install and the uninstaller delete exactly these
# names, so that nothing of the user's in the same folder is touched.
#   cmake -DSTAGE=<cmake --install prefix> -DOUT=<list file> -P installed_files.cmake
file(GLOB top RELATIVE ${STAGE} ${STAGE}/*.exe ${STAGE}/*.dll ${STAGE}/*.package.json)
set(files ${top})
set(folders)
foreach(folder data platforms imageformats styles)
    if(IS_DIRECTORY ${STAGE}/${folder})
        file(GLOB_RECURSE inside RELATIVE ${STAGE} LIST_DIRECTORIES true ${STAGE}/${folder}/*)
        list(APPEND folders ${folder})
        foreach(entry ${inside})
            if(IS_DIRECTORY ${STAGE}/${entry})
                list(APPEND folders ${entry})
            else()
                list(APPEND files ${entry})
            endif()
        endforeach()
    endif()
endforeach()
list(SORT files)
# Deepest first: a longer path of the same branch sorts after its parent, so the reversed order
# empties every folder before its parent is tried.
list(SORT folders)
list(REVERSE folders)
set(text "")
foreach(entry ${files})
    string(REPLACE "/" "\\" entry "${entry}")
    string(APPEND text "${entry}\r\n")
endforeach()
foreach(entry ${folders})
    string(REPLACE "/" "\\" entry "${entry}")
    string(APPEND text "${entry}\\\r\n")
endforeach()
file(WRITE ${OUT} "${text}")
