# The server's acceptance of an incoming stream reads whatever the peer answers to its signed
# identity, and the frames after it, up to the 131072-byte limit and beyond.
pelvantor_fuzz(fuzz_key_exchange_server ${CMAKE_CURRENT_SOURCE_DIR}/key_exchange_server_fuzz.cpp server)
