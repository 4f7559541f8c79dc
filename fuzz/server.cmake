# The server's acceptance of an incoming stream reads whatever the peer answers to its signed
# identity, and the frames after it, up to the 131072-byte limit and beyond.
pelvantor_fuzz(fuzz_server_handshake ${CMAKE_CURRENT_SOURCE_DIR}/server_handshake_fuzz.cpp server)
