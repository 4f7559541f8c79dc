# The pointer overlay on Xvfb: a frame beside the same cairo calls and present on the same window,
# and a Cursor sent to the overlay's endpoint until its pixels read back beside that bare draw.
if(NOT PELVANTOR_FUZZ)
  pkg_check_modules(WHITEBOARD_BENCH_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-shape)
  pelvantor_bench(whiteboard_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/whiteboard_bench.cpp
                  DEPS whiteboard_linux whiteboard_server ipc ipc_data test_support base
                       PkgConfig::WHITEBOARD_BENCH_XCB)
endif()
