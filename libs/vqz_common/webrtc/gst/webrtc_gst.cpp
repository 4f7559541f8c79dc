// The WebRTC peer over GStreamer's webrtcbin.
