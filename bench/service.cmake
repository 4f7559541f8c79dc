# Fan-out of 1 MiB video frames by a service to 1, 8 and 64 subscribers, beside one memcpy of
# the frame.
pelvantor_bench(service_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service_bench.cpp
                DEPS server_service)
