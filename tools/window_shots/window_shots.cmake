# cmake -DPROGRAM=<ZelvanePromoCollector> -DSTANDIN=<folder of the powershell stand-in>
#       -DWORK=<scratch folder> -DOUT=<picture folder> -P window_shots.cmake
#
# Runs the program's --shot once per screen on Qt's offscreen platform, in a fresh home folder or
# one holding a state (a stopped run, a damaged device record and a failed run, outside text with markup; the
# daily task through the stand-in), and fails unless each says "shot ok=1".
foreach(var PROGRAM STANDIN WORK OUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "window_shots: ${var} is not set")
    endif()
endforeach()

# name, screen width, height in device pixels, scaling, window size ("-": the size rule's), state of
# the home folder ("fresh", or one of the states below)
set(screens
    "1366x768-100;1366;768;1;-;fresh"
    "1920x1080-125;1920;1080;1.25;-;fresh"
    "1280x720-150;1280;720;1.5;-;fresh"
    "minimum-980x600-100;1366;768;1;980x600;stopped"
    "stopped-1366x768-100;1366;768;1;-;stopped"
    "damaged-record-failed-run-1366x768-100;1366;768;1;-;damaged"
    "markup-1280x720-150;1280;720;1.5;-;markup")

# The home folder of a state: the last run, the activity log and, for "damaged", a device record
# whose token is not sealed here (the window shows it as unreadable; its server is a closed
# loopback port, so nothing leaves the machine).
function(write_state home state)
    set(log "2026-03-14 09:00:03 수집 시작\n2026-03-14 09:00:41 [ok] 수집 끝 (라운드 2 · 주소 3곳 · 38초)\n")
    if(state STREQUAL "stopped")
        file(WRITE ${home}/last-run.json "{ \"status\": \"stopped\", \"ok\": false, \"message\": \"수집을 멈췄습니다.\","
            " \"when\": \"2026-03-14 09:01\", \"seconds\": 12 }\n")
        file(WRITE ${home}/logs/collector.log "${log}2026-03-15 09:01:12 [stopped] 수집을 멈췄습니다.\n")
    elseif(state STREQUAL "damaged")
        file(WRITE ${home}/device.json "{ \"server\": \"http://127.0.0.1:9\", \"deviceId\": \"d-1\", \"label\": \"사무실 PC\","
            " \"token\": \"AAAA\", \"pairedAt\": \"2026-03-14 08:05:09\" }\n")
        file(WRITE ${home}/last-run.json "{ \"status\": \"error\", \"ok\": false, \"message\": \"서버가 요청을 받지 않았습니다(HTTP"
            " 500). 잠시 뒤 다시 수집해 주세요.\", \"when\": \"2026-03-15 09:00\", \"seconds\": 4 }\n")
        file(WRITE ${home}/logs/collector.log "${log}2026-03-15 09:00:04 [error] 서버가 요청을 받지 않았습니다(HTTP 500)\n")
    elseif(state STREQUAL "markup")
        # Outside text with markup in it shows as its characters.
        file(WRITE ${home}/last-run.json "{ \"status\": \"problem\", \"ok\": false, \"message\": \"<h1 style=\\\"color:#0f0\\\">"
            "크게</h1><img src=\\\"file:///etc/hostname\\\"> 서버 메시지\", \"when\": \"2026-03-15 09:00\" }\n")
        file(WRITE ${home}/logs/collector.log "${log}2026-03-15 09:00:04 [problem] <b>굵게</b> 서버 메시지\n")
    endif()
endfunction()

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
    math(EXPR at "${index} + 4")
    list(GET screens ${at} size)
    math(EXPR at "${index} + 5")
    list(GET screens ${at} state)
    math(EXPR index "${index} + 6")

    file(REMOVE_RECURSE ${WORK})
    file(MAKE_DIRECTORY ${WORK}/runtime)
    file(CHMOD ${WORK}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    # The offscreen screen in device pixels; QT_SCALE_FACTOR scales it as a display setting would.
    file(MAKE_DIRECTORY ${WORK}/home/logs)
    write_state(${WORK}/home ${state})
    set(size_setting --unset=SHOT_SIZE)
    if(NOT size STREQUAL "-")
        set(size_setting SHOT_SIZE=${size})
    endif()
    file(WRITE ${WORK}/screen.json "{ \"screens\": [ { \"name\": \"shot\", \"x\": 0, \"y\": 0, \"width\": ${width},"
        " \"height\": ${height}, \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1 } ] }\n")
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env --unset=ZELVANE_PROMO_SERVER ${size_setting} --unset=SHOT_POS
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
