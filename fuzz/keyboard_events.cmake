# Hook events from the keyboard hook through the controlling side's key processing and grab.
pelvantor_fuzz(fuzz_keyboard_events ${CMAKE_CURRENT_SOURCE_DIR}/keyboard_events_fuzz.cpp keyboard)
