# Sequences of channel frames into the controlling side's tunnel, beside local channels of its own.
pelvantor_fuzz(fuzz_port_forward_tunnel ${CMAKE_CURRENT_SOURCE_DIR}/port_forward_tunnel_fuzz.cpp
               port_forward_mux_tunnel)
