# The removal log of a connection: the paths of the peer's removal requests.
pelvantor_fuzz(fuzz_remove_log ${CMAKE_CURRENT_SOURCE_DIR}/remove_log_fuzz.cpp server_connection)
