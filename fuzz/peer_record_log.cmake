# A peer's records go to the log in their debug form, cut to the log's bound.
pelvantor_fuzz(fuzz_peer_record_log ${CMAKE_CURRENT_SOURCE_DIR}/peer_record_log_fuzz.cpp base_proto)
