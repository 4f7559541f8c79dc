# Terminal output from a shell and the peer's terminal actions: the history, the reader's
# character carry-over, the host view's decoding, the input labels and the action handler.
pelvantor_fuzz(fuzz_terminal_output ${CMAKE_CURRENT_SOURCE_DIR}/terminal_output_fuzz.cpp
               server_terminal_service)
