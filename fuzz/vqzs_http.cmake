# The API server's heartbeat answer: any body gives a close list or an error.
pelvantor_fuzz(fuzz_heartbeat_answer ${CMAKE_CURRENT_SOURCE_DIR}/heartbeat_answer_fuzz.cpp
               vqzs_http)
