# STUN answers come from servers on the network: any datagram gives an address or nothing.
pelvantor_fuzz(fuzz_stun_response ${CMAKE_CURRENT_SOURCE_DIR}/stun_response_fuzz.cpp
               common)
