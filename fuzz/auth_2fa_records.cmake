# The "2fa" and "bot" option records (the configuration files are outside input).
pelvantor_fuzz(fuzz_auth_2fa_records ${CMAKE_CURRENT_SOURCE_DIR}/auth_2fa_records_fuzz.cpp
               auth_2fa)
