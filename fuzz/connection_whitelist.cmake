# The connection's address whitelist: an option any text can reach, parsed piece by piece as
# IPv4 and IPv6 blocks against the peer's address.
pelvantor_fuzz(fuzz_connection_whitelist ${CMAKE_CURRENT_SOURCE_DIR}/connection_whitelist_fuzz.cpp server_connection)
