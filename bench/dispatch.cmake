# The peer's mouse, key and pointer events and video acknowledgements through an authorised
# connection's scope test and dispatcher beside decoding them alone, in one run.
pelvantor_bench(dispatch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_bench.cpp
                DEPS server_connection server_interfaces internal_relay_host_views)
