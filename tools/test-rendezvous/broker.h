#pragma once

// What the broker adds to handlers of other files: the WebRTC candidates it carries between
// the two sides of a punch.

#include <boost/asio/awaitable.hpp>

#include "tools/test-rendezvous/rendezvous_handlers.h"

namespace test_rendezvous {

// Sends `ice` on to the other side of its session (by --webrtc); events "ice-forward
// <session key> to-requester|to-host|withheld|unrouted".
boost::asio::awaitable<void> broker_forward_ice_candidate(RendezvousConnection& c,
                                                          const vqz::IceCandidate& ice);

}  // namespace test_rendezvous
