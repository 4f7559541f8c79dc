#pragma once

// The network the WebRTC tests meet on. A test program that links this runs, from before its
// first thread, in a network namespace of its own (so every thread, GStreamer's and libnice's
// included, is in it): libnice ignores loopback, so the peers meet on a veth pair there
// (10.77.0.1 and 10.77.0.2, default route onto it), and nothing reaches the machine's network.

namespace vqz_common::webrtc {

// Whether the namespace and its veth pair are up (made on the first call); false without root.
bool network_ready();

}  // namespace vqz_common::webrtc
