# The peer's address text and its ID (as long as a login frame) against the login-failure
# policy and the ID whitelist matcher.
pelvantor_fuzz(fuzz_login_failure_keys ${CMAKE_CURRENT_SOURCE_DIR}/login_failure_keys_fuzz.cpp
               server_login_failure_check)
