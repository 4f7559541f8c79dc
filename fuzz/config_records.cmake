# The main, second and local configuration files are read from disk at every start.
pelvantor_fuzz(fuzz_config_records ${CMAKE_CURRENT_SOURCE_DIR}/config_records_fuzz.cpp vqz_common_config)
