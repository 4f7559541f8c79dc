# The server's acceptance of incoming streams: key exchanges over loopback beside the bare
# libsodium calls, admission of a flood of unauthenticated connections beside a raw
# accept-and-close loop, and the heap such a flood holds.
pelvantor_bench(server_accept_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_accept_bench.cpp
                DEPS server server_test_support PkgConfig::SODIUM)
