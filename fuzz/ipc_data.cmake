# Every local process reads Data frames from its IPC peers: any frame must give a value or none.
pelvantor_fuzz(ipc_data_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/ipc_data_fuzz.cpp ipc_data)
