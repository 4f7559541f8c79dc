# Sequences of channel frames into the controlled side's port forward multiplexer.
pelvantor_fuzz(fuzz_port_forward_mux ${CMAKE_CURRENT_SOURCE_DIR}/port_forward_mux_fuzz.cpp
               server_port_forward_mux)
