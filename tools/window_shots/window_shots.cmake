# cmake -DPROGRAM=<ZelvanePromoCollector> -DSTANDIN=<folder of the powershell stand-in>
#       -DWORK=<scratch folder> -DOUT=<picture folder> -P window_shots.cmake
#
# Runs the program's --shot once per screen on Qt's offscreen platform, in a fresh home folder
# (unpaired, the daily task through the stand-in), and fails unless each says "shot ok=1".
foreach(var PROGRAM STANDIN WORK OUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "window_shots: ${var} is not set")
    endif()
endforeach()

# name, screen width, height in device pixels, scaling
set(screens "1366x768-100;1366;768;1" "1920x1080-125;1920;1080;1.25" "1280x720-150;1280;720;1.5")

file(MAKE_DIRECTORY ${OUT})
set(index 0)
list(LENGTH screens count)
while(index LESS count)
    list(GET screens ${index} name)
    math(EXPR at "${index} + 1")
    list(GET screens ${at} width)
    math(EXPR at "${index} + 2")
    list(GET screens ${at} height)
    math(EXPR at "${index} + 3")
    list(GET screens ${at} scale)
    math(EXPR index "${index} + 4")

    file(REMOVE_RECURSE ${WORK})
    file(MAKE_DIRECTORY ${WORK}/runtime)
    file(CHMOD ${WORK}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    # The offscreen screen in device pixels; QT_SCALE_FACTOR scales it as a display setting would.
    file(WRITE ${WORK}/screen.json "{ \"screens\": [ { \"name\": \"shot\", \"x\": 0, \"y\": 0, \"width\": ${width},"
        " \"height\": ${height}, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1 } ] }\n")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env --unset=ZELVANE_PROMO_SERVER --unset=SHOT_SIZE --unset=SHOT_POS
            "QT_QPA_PLATFORM=offscreen:configfile=${WORK}/screen.json" QT_SCALE_FACTOR=${scale}
            ZELVANE_PROMO_HOME=${WORK}/home XDG_CONFIG_HOME=${WORK}/config XDG_RUNTIME_DIR=${WORK}/runtime
            ZELVANE_TASK_STORE=${WORK}/tasks.json "PATH=${STANDIN}:$ENV{PATH}" ZELVANE_TEST_MODE=1 SHOT_DELAY_MS=2000
            ${PROGRAM} --shot ${OUT}/${name}.png
        OUTPUT_VARIABLE said ERROR_VARIABLE complained RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT said MATCHES "^shot ok=1 size=")
        message(FATAL_ERROR "window_shots: ${name}: exit ${status}: ${said}${complained}")
    endif()
    string(STRIP "${said}" said)
    message(STATUS "window_shots: ${name}: ${said}")
endwhile()
file(REMOVE_RECURSE ${WORK})
