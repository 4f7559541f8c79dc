# The data channel's fragmenting and reassembly beside memcpy of the same bytes.
pelvantor_bench(webrtc_fragments_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_fragments_bench.cpp
                DEPS vqz_common_webrtc)
