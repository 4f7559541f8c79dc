#pragma once

// The network the WebRTC tests meet on, and a TURN server there. libnice (and browsers) ignore
// loopback, so the peers meet on a veth pair in a network namespace the test made (kVethAddress
// and kVethPeerAddress, a default route onto it); coturn listens on the first address and relays
// from it, so that a relay-only session has candidates to pair. Nothing reaches the machine's
// network.

#include <chrono>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace test_support {

inline constexpr const char* kVethAddress = "10.77.0.1";
inline constexpr const char* kVethPeerAddress = "10.77.0.2";

// Adds the veth pair (wv0 with kVethAddress, wv1 with kVethPeerAddress, both up) and a default
// route onto wv0 to the current network namespace, and brings loopback up.
base::Result<void> add_veth_network();

// Whether something listens on UDP `port` in the current network namespace.
bool udp_bound(unsigned port);

struct TurnServerOptions {
  unsigned port = 3479;
  std::string user = "tester";
  std::string password = "turn-Secret-1";
};

// coturn (long-term credentials, one user, STUN on the same port, no TLS) on kVethAddress,
// stopped on destruction; its pid file lies in a folder of its own, removed after it.
class TurnServer {
 public:
  // Started and listening, or why not (coturn missing, did not bind in `limit`).
  static base::Result<TurnServer> start(const TurnServerOptions& options = {},
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

  const TurnServerOptions& options() const { return options_; }
  // "turn:ADDRESS:PORT?transport=udp", the form webrtcbin takes.
  std::string turn_uri() const;
  // The "ice-servers" option naming only this server: its STUN and its TURN with credentials.
  std::string ice_servers_option() const;

 private:
  TurnServer(TurnServerOptions options, std::unique_ptr<TempDir> dir, ChildProcess process)
      : options_(std::move(options)), dir_(std::move(dir)), process_(std::move(process)) {}

  TurnServerOptions options_;
  std::unique_ptr<TempDir> dir_;  // goes after the process has been stopped
  ChildProcess process_;
};

}  // namespace test_support
