# What the controlled side answers to the controlling side's key exchange (its signed identity,
# anything else, and the frames after it), over TCP-kind and WebRTC-kind streams.
pelvantor_fuzz(fuzz_key_exchange_client ${CMAKE_CURRENT_SOURCE_DIR}/key_exchange_client_fuzz.cpp client)
