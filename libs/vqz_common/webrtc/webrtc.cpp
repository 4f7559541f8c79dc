// The WebRTC transport's pure pieces: data-channel framing, endpoint strings and SDP
// fingerprints, the ICE server list and candidate signalling.
