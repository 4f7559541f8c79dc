# The frame codec cuts every TCP, KCP and IPC byte stream into messages.
pelvantor_fuzz(fuzz_bytes_codec ${CMAKE_CURRENT_SOURCE_DIR}/bytes_codec_fuzz.cpp vqz_common_transport)
