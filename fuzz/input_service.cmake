# Key and mouse event sequences of a peer through a session's input thread: nothing crashes, and
# after the forced release no recorded key is left down.
pelvantor_fuzz(fuzz_input_service ${CMAKE_CURRENT_SOURCE_DIR}/input_service_fuzz.cpp server)
