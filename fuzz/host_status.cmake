# The host status the main window reads from the server's main channel.
pelvantor_fuzz(fuzz_host_status ${CMAKE_CURRENT_SOURCE_DIR}/host_status_fuzz.cpp internal_relay)
