# The rendezvous mediator reads whatever the ID server sends on its link, and the LAN discovery
# listener whatever anyone on the network sends to UDP port 21119.
pelvantor_fuzz(fuzz_mediator_frames ${CMAKE_CURRENT_SOURCE_DIR}/mediator_frames_fuzz.cpp
               rendezvous_mediator)
pelvantor_fuzz(fuzz_lan_datagram ${CMAKE_CURRENT_SOURCE_DIR}/lan_datagram_fuzz.cpp
               rendezvous_mediator)
