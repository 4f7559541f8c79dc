# Listings and blocks from the connection manager for a connection's delegated reads.
pelvantor_fuzz(fuzz_file_directory ${CMAKE_CURRENT_SOURCE_DIR}/file_directory_fuzz.cpp
               server_connection)
