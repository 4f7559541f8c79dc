# Video frames through a running connection (its video channel, the main loop's video branch, a
# sealed loopback stream) beside the same frames sent straight on such a stream, in one run.
pelvantor_bench(connection_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connection_bench.cpp
                DEPS server_connection server_interfaces server_interfaces_test_support
                     vqz_common_transport
                     PkgConfig::SODIUM)
