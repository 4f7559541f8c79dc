# The WebRTC stream between two webrtcbin peers beside the sealed TCP stream: data-channel
# throughput, and the set-up to a finished signed key exchange (the session's own, both halves)
# beside a TCP connect with the same one.
# The peers' test support puts the program in a network namespace of its own with a veth pair.
pelvantor_bench(webrtc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_bench.cpp
                DEPS vqz_common_webrtc_gst vqz_common_webrtc_gst_test_support vqz_common_transport
                     vqz_common_runtime server client PkgConfig::SODIUM)
