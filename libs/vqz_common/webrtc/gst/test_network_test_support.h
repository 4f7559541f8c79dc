#pragma once

// The network the WebRTC tests meet on. A test program that links this runs, from before its
// first thread, in a network namespace of its own (so every thread, GStreamer's and libnice's
// included, is in it): libnice ignores loopback, so the peers meet on a veth pair there
// (10.77.0.1 and 10.77.0.2, default route onto it), and nothing reaches the machine's network.

namespace vqz_common::webrtc {

// Whether the namespace and its veth pair are up (made on the first call); false without root.
bool network_ready();

// The STUN address the tests name in "ice-servers": on the veth pair, where nothing answers, so
// that no test ever uses the built-in public list.
inline constexpr const char* kTestIceServers = "stun:10.77.0.1:3478";

// Set-ups make GStreamer peers and read "ice-servers" as kTestIceServers, every other option
// empty.
void set_test_setup_environment();

}  // namespace vqz_common::webrtc
