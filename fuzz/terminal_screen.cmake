# The host's terminal screen model fed a shell's output as one pass of the terminal loop hands it
# over (up to 4 MiB), and the shell prompt recognition on the lines it holds.
pelvantor_fuzz(fuzz_terminal_screen ${CMAKE_CURRENT_SOURCE_DIR}/terminal_screen_fuzz.cpp
               internal_relay_terminal_screen)
