# HTTP download of a 256 MiB package on loopback: the tool's downloader (through the static
# transfer_driver) against the curl command-line tool, same server, same run.
#   ninja -C build bench_http
if(TARGET transfer_driver)
  add_custom_target(bench_http
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/http_download.py --build ${CMAKE_BINARY_DIR}
    DEPENDS transfer_driver
    USES_TERMINAL
    COMMENT "HTTP download benchmark (256 MiB, loopback) against curl")
endif()
