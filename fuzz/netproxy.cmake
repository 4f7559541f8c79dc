# Proxies and WebSocket servers answer from outside: a proxy's response head, its SOCKS5 replies,
# the proxy address a user typed, and WebSocket handshakes and frames must each end in a value
# or an error.
pelvantor_fuzz(fuzz_http_connect_response ${CMAKE_CURRENT_SOURCE_DIR}/http_connect_response_fuzz.cpp vqz_common_transport)
pelvantor_fuzz(fuzz_proxy_url ${CMAKE_CURRENT_SOURCE_DIR}/proxy_url_fuzz.cpp vqz_common_transport)
pelvantor_fuzz(fuzz_socks5_reply ${CMAKE_CURRENT_SOURCE_DIR}/socks5_reply_fuzz.cpp vqz_common_transport)
pelvantor_fuzz(fuzz_websocket_frames ${CMAKE_CURRENT_SOURCE_DIR}/websocket_frames_fuzz.cpp vqz_common_transport)
