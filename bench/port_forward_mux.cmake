# Multiplexed port forward channels over a sealed loopback session beside direct loopback TCP, the
# sealed framed stream and `ssh -L` through a private dropbear; 64 channels at once, the slowest
# against the mean.
pelvantor_bench(port_forward_mux_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/port_forward_mux_bench.cpp
                DEPS port_forward_mux port_forward_mux_tunnel server_port_forward_mux vqz_common_transport base_proto base test_support)
