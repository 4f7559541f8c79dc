# The WebRTC transport reads the peer's endpoint string, its candidates and its data-channel
# fragments, and the user's "ice-servers" option.
pelvantor_fuzz(fuzz_webrtc_endpoint ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_endpoint_fuzz.cpp
               vqz_common_webrtc)
pelvantor_fuzz(fuzz_webrtc_candidate ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_candidate_fuzz.cpp
               vqz_common_webrtc)
pelvantor_fuzz(fuzz_webrtc_ice_servers ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_ice_servers_fuzz.cpp
               vqz_common_webrtc)
pelvantor_fuzz(fuzz_webrtc_fragments ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_fragments_fuzz.cpp
               vqz_common_webrtc)
# A peer's offer into a real answering set-up over the GStreamer peer.
pelvantor_fuzz(fuzz_webrtc_offer_setup ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_offer_setup_fuzz.cpp
               vqz_common_webrtc_gst vqz_common_webrtc vqz_common_runtime)
