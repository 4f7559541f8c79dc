# The plain length of a peer's compressed upload block, measured by the connection.
pelvantor_fuzz(fuzz_file_block_length ${CMAKE_CURRENT_SOURCE_DIR}/file_block_length_fuzz.cpp
               server_connection vqz_common_compress)
