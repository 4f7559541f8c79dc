# A compositor's keymap bytes through the keymap checks and the layout table build.
pelvantor_fuzz(fuzz_uinput_layout ${CMAKE_CURRENT_SOURCE_DIR}/uinput_layout_fuzz.cpp
               server_uinput_layout)
