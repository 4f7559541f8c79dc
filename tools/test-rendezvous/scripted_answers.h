#pragma once

// Scripted answers of the ID server to punch-hole and relay requests, in place of the broker's,
// so that a test can meet the controlling side with every answer a server may give without a
// registered host. Each request is also reported with the fields the controlling side filled.

#include <boost/asio/awaitable.hpp>

#include "tools/test-rendezvous/rendezvous_handlers.h"

namespace test_rendezvous {

// Reports the request ("punch-fields ..."); true when a scripted answer took it (the broker then
// leaves it alone).
boost::asio::awaitable<bool> scripted_punch_answer(RendezvousConnection& c,
                                                   const vqz::RendezvousMessage& msg);
// The same for `RequestRelay` ("relay-fields ...").
boost::asio::awaitable<bool> scripted_relay_answer(RendezvousConnection& c,
                                                   const vqz::RendezvousMessage& msg);

}  // namespace test_rendezvous
