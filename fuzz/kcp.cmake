# KCP segments arrive from the peer's side of a punched UDP socket: any datagram must be refused
# or applied without harm. (Named fuzz_* so that scripts/test runs it.)
pelvantor_fuzz(fuzz_kcp_input ${CMAKE_CURRENT_SOURCE_DIR}/kcp_input_fuzz.cpp vqz_common_kcp)
