#pragma once

// The ID server's TCP side: connections, the signed key exchange it starts, and the table of
// handlers per message kind. A service that answers more messages (registration, punch-hole,
// relay) adds a handler with TEST_RENDEZVOUS_HANDLER in its own file.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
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

  boost::asio::awaitable<base::Result<void>> send(const vqz::RendezvousMessage& msg);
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
