# Cursor shapes and cursor ids from a peer, as large as a peer may send, into the page's calls.
pelvantor_fuzz(fuzz_cursor_messages ${CMAKE_CURRENT_SOURCE_DIR}/cursor_messages_fuzz.cpp client
               client_interfaces vqz_common_compress)
