# The WebSocket session stream against raw loopback TCP, the yardstick, in one run.
pelvantor_bench(websocket_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/websocket_bench.cpp
                DEPS vqz_common_transport)
