# Window automation: the replies other programs send on the accessibility bus, as our readers take
# them.
pelvantor_fuzz(fuzz_ui_automation_replies ${CMAKE_CURRENT_SOURCE_DIR}/ui_automation_replies_fuzz.cpp
               internal_relay_ui_automation PkgConfig::GIO)
