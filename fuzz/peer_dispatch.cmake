# Frames a peer sends during a controlling session, one after the other, through the dispatch of
# peer messages.
pelvantor_fuzz(fuzz_peer_dispatch ${CMAKE_CURRENT_SOURCE_DIR}/peer_dispatch_fuzz.cpp client
               client_interfaces)
