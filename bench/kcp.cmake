# KCP over a simulated lossy link and over loopback UDP, beside raw loopback TCP.
pelvantor_bench(kcp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kcp_bench.cpp DEPS kcp_stream)
