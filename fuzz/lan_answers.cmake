# A LAN search merges the pongs of anyone on the network into the stored LAN peers file.
pelvantor_fuzz(fuzz_lan_answers ${CMAKE_CURRENT_SOURCE_DIR}/lan_answers_fuzz.cpp common
               vqz_common_config)
