# A peer's command without a terminal: its checks, display texts and output handling.
pelvantor_fuzz(fuzz_process_start ${CMAKE_CURRENT_SOURCE_DIR}/process_start_fuzz.cpp
               internal_relay_host_views vqz_common_compress base_proto)
