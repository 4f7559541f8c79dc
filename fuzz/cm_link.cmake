# The connection-manager link relays whatever the manager process writes on its channel.
pelvantor_fuzz(fuzz_cm_link ${CMAKE_CURRENT_SOURCE_DIR}/cm_link_fuzz.cpp server_connection)
