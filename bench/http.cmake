# HTTP and HTTPS download of a 256 MiB package on loopback: the tool's downloader (through the
# static transfer_driver) against the curl command-line tool and the pacing floor (pace_floor:
# the 1 ms pauses alone), same server, same run.
#   ninja -C build bench_http
add_executable(pace_floor ${CMAKE_CURRENT_SOURCE_DIR}/pace_floor.cpp)
if(TARGET transfer_driver)
  add_custom_target(bench_http
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/http_download.py --build ${PROJECT_BINARY_DIR}
    DEPENDS transfer_driver pace_floor
    USES_TERMINAL
    COMMENT "HTTP(S) download benchmark (256 MiB, loopback) against curl and the pacing floor")
endif()
