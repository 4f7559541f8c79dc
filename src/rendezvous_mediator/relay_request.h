#pragma once

// What the mediator hands on when the ID server asks this device to take a session through a
// relay: the request itself and the ID server it came from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/rendezvous.pb.h"

namespace libquorvane::rendezvous_mediator {

// One relay request as the rendezvous mediator received it.
struct RelayRequest {
  std::vector<std::uint8_t> socket_addr;  // the peer, in the rendezvous address encoding
  std::string relay_server;               // named by the request; only echoed back
  std::string uuid;                       // pairing token
  std::string webrtc_answer;              // may be empty
  bool secure = false;
  bool initiate = false;
  std::optional<vqz::ControlPermissions> control_permissions;
  std::optional<vqz::ControlledContext> controlled_context;
};

// The mediator's ID server: its "host:port" text and whether its resolved address is IPv4 (or
// it is a host name).
struct RendezvousServerInfo {
  std::string host;
  bool address_is_ipv4 = true;
};

}  // namespace libquorvane::rendezvous_mediator
