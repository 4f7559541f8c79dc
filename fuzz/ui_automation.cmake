# An agent's window-automation request: the envelope, the command's fields and its checks.
pelvantor_fuzz(fuzz_ui_automation_commands ${CMAKE_CURRENT_SOURCE_DIR}/ui_automation_commands_fuzz.cpp
               internal_relay_ui_automation)
