# The protocol's terminal command view fed a peer's output and input, and the protocol rendered
# from it and from lists of hostile rows.
pelvantor_fuzz(fuzz_protocol_view ${CMAKE_CURRENT_SOURCE_DIR}/protocol_view_fuzz.cpp
               internal_relay_host_views internal_relay_host_views_test_support)
