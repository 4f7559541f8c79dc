# Frame codec throughput; the framed stream over loopback TCP against raw loopback TCP, and the
# sealed stream against crypto_secretbox_easy alone.
pelvantor_bench(transport_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transport_bench.cpp
                DEPS vqz_common_transport PkgConfig::SODIUM)
