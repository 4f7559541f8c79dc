# Window automation: X property values as the window list reads them, and the screenshot's
# placement, scaling and crop.
pelvantor_fuzz(fuzz_ui_automation_x11 ${CMAKE_CURRENT_SOURCE_DIR}/ui_automation_x11_fuzz.cpp
               internal_relay_ui_automation)
