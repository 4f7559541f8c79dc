# The login road of a connection on the peer's message sequences before login.
pelvantor_fuzz(fuzz_login_sequence ${CMAKE_CURRENT_SOURCE_DIR}/login_sequence_fuzz.cpp
               server_connection vqzs_http PkgConfig::SODIUM
               internal_relay_ui_automation)
