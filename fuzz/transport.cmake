# The frame codec cuts every TCP, KCP and IPC byte stream into messages.
pelvantor_fuzz(fuzz_bytes_codec ${CMAKE_CURRENT_SOURCE_DIR}/bytes_codec_fuzz.cpp vqz_common_transport)
# The same bytes through a loopback TCP connection, read by the frame connection as they arrive.
pelvantor_fuzz(fuzz_frame_connection_tcp ${CMAKE_CURRENT_SOURCE_DIR}/frame_connection_tcp_fuzz.cpp vqz_common_transport)
# Sealed frames as a peer sends them, opened in each of the receiver's three ways.
pelvantor_fuzz(fuzz_session_open ${CMAKE_CURRENT_SOURCE_DIR}/session_open_fuzz.cpp vqz_common_transport)
