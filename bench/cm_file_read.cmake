# A 1 GiB file served by the connection manager's file serving over an IPC connection, paced by
# the task's timer and back to back, beside a raw copy into a Unix socket.
pelvantor_bench(cm_file_read_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cm_file_read_bench.cpp
                DEPS ui_cm_interface ipc)
