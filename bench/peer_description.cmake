# What a controlled side that describes itself out of bounds makes the controlling side hold:
# the peak memory of a session against such a peer beside the size of what the peer sent.
pelvantor_bench(peer_description_bench
                SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/peer_description_bench.cpp DEPS client
                        client_interfaces)
