# Round trips and a 1 MiB file block over an IPC channel, beside a raw Unix-socket echo.
pelvantor_bench(ipc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ipc_bench.cpp DEPS ipc)
