# What an idle port forward costs the controlling side: CPU time over ten idle seconds of a
# classic forward with a bridged connection and of a listener waiting for its first connection.
pelvantor_bench(port_forward_idle_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/port_forward_idle_bench.cpp
                DEPS port_forward client base_proto vqz_common_transport)
