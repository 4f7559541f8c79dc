# Session and rendezvous frames come from peers and servers: their parsers must turn any input
# into a message or an error.
pelvantor_fuzz(fuzz_parse_message ${CMAKE_CURRENT_SOURCE_DIR}/parse_message_fuzz.cpp base_proto)
pelvantor_fuzz(fuzz_rendezvous_parse ${CMAKE_CURRENT_SOURCE_DIR}/rendezvous_parse_fuzz.cpp base_proto)
