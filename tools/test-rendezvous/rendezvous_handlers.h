#pragma once

// The ID server's TCP side: connections, the signed key exchange it starts, and the table of
// handlers per message kind. A service that answers more messages (registration, punch-hole,
// relay) adds a handler with TEST_RENDEZVOUS_HANDLER in its own file.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "tools/test-rendezvous/service.h"

namespace test_rendezvous {

// One accepted TCP connection of a rendezvous listener.
struct RendezvousConnection {
  vqz_common::transport::FramedStream stream;
  boost::asio::ip::tcp::endpoint peer;
  // "main" for the rendezvous port, "nat2" for the port below it.
  std::string listener;
  ServerContext* ctx = nullptr;
  bool secured = false;
  bool close_after_handler = false;
  // Set by a handler that wants the link reset (RST) rather than closed in order.
  bool reset_after_handler = false;
  std::uint32_t messages = 0;
  // This connection as the registry of hosts and the pending requests hold it: they outlive no
  // link.
  std::weak_ptr<RendezvousConnection> self;

  // One message at a time: handlers of other links send here too (forwarded requests), so two
  // writes may be under way at once.
  boost::asio::awaitable<base::Result<void>> send(const vqz::RendezvousMessage& msg);

 private:
  bool sending_ = false;
  // Wakes the sends waiting for their turn (cancelled when a send ends).
  std::optional<boost::asio::steady_timer> send_turn_;
};

using RendezvousHandler = std::function<boost::asio::awaitable<void>(
    RendezvousConnection&, const vqz::RendezvousMessage&)>;

std::map<vqz::RendezvousMessage::UnionCase, RendezvousHandler>& rendezvous_handlers();

struct RendezvousHandlerRegistrar {
  RendezvousHandlerRegistrar(vqz::RendezvousMessage::UnionCase which, RendezvousHandler handler) {
    rendezvous_handlers()[which] = std::move(handler);
  }
};

}  // namespace test_rendezvous

#define TEST_RENDEZVOUS_HANDLER(which, handler)                                      \
  static const ::test_rendezvous::RendezvousHandlerRegistrar TEST_RENDEZVOUS_CONCAT( \
      test_rendezvous_handler_, __LINE__)(which, handler)
