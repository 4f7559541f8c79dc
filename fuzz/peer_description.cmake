# The controlling side's login answer and the peer information sent on their own, as large as a
# peer may send (past the bounds of src/client/peer_limits.h).
pelvantor_fuzz(fuzz_login_answer ${CMAKE_CURRENT_SOURCE_DIR}/login_answer_fuzz.cpp client
               client_interfaces)
pelvantor_fuzz(fuzz_peer_info ${CMAKE_CURRENT_SOURCE_DIR}/peer_info_fuzz.cpp client client_interfaces)
