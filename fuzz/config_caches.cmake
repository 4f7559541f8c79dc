# The address book cache, the trusted-device list and the LAN peers and status files are read
# from disk (and, through the IPC sync, from other processes): any content gives a record or an
# error.
pelvantor_fuzz(fuzz_address_book ${CMAKE_CURRENT_SOURCE_DIR}/address_book_fuzz.cpp vqz_common_config)
pelvantor_fuzz(fuzz_trusted_devices ${CMAKE_CURRENT_SOURCE_DIR}/trusted_devices_fuzz.cpp vqz_common_config)
pelvantor_fuzz(fuzz_lan_peers_status ${CMAKE_CURRENT_SOURCE_DIR}/lan_peers_status_fuzz.cpp vqz_common_config)
