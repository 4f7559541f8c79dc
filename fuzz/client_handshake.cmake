# What the controlled side answers to the controlling side's key exchange (its signed identity,
# anything else, and the frames after it), over TCP-kind and WebRTC-kind streams.
pelvantor_fuzz(fuzz_client_handshake ${CMAKE_CURRENT_SOURCE_DIR}/client_handshake_fuzz.cpp client)
