# A tree over a loopback session by the transfer engine beside `cp -r` and the sealed framed
# stream alone.
pelvantor_bench(file_transfer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_transfer_bench.cpp
                DEPS client_interfaces vqz_common_transport base_proto)
