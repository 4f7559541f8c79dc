// Sequences of channel frames a peer may send into the controlled side's multiplexer: opens for
// the logged-in target (a listener of this process on 127.0.0.1 that takes and drains every
// connection) and for others, data of any size up to a whole frame before and after the target
// is connected, closes, credit and frames sent the wrong way, with the event loop run between
// frames. Whatever arrives, the table stays within its limit and dropping the record ends every
// channel.
//
// Input: records of one kind byte and a 24-bit length followed by that many bytes. Kind % 8:
// 0 the bytes are a whole `Message` as received; 1 open (id byte, then the target: 0 the login's,
// 1 the same by another name, 2 another port, 3 "RDP" 0; window from the next 4 bytes); 2 data
// for id byte (the rest of the record the payload); 3 close; 4 window update (add from 4 bytes);
// 5 opened; 6 an empty frame; 7 runs the event loop until it is idle.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/port_forward_frame_records.h"
#include "libs/base/proto/message_codec.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/frames.h"
#include "src/server/port_forward_mux/multiplexer.h"

namespace {

namespace asio = boost::asio;
namespace pfm = libquorvane::server::port_forward_mux;
namespace mux = libquorvane::port_forward_mux;
using asio::ip::tcp;
using port_forward_fuzz::u32;

asio::awaitable<void> drain(tcp::socket socket) {
  std::vector<char> buffer(65'536);
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> serve(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), drain(std::move(socket)), asio::detached);
  }
}

struct World {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  World() { asio::co_spawn(io, serve(acceptor), asio::detached); }

  void settle() { port_forward_fuzz::settle(io); }
};

World& world() {
  static World* w = new World();
  return *w;
}

pfm::ForwardTarget normalize(const std::string& host, std::int32_t port) {
  if (host == "RDP" && port == 0) return {"localhost:3389", true};
  return {(host.empty() ? std::string("localhost") : host) + ":" + std::to_string(port), false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  w.io.restart();
  const std::uint16_t port = w.acceptor.local_endpoint().port();
  // Channel tasks may still send while the next input runs: what they send to is their own.
  auto answers = std::make_shared<std::size_t>(0);
  bool tunnel_allowed = true;
  {
    pfm::PortForwardMux record(
        w.io.get_executor(), w.target,
        [answers](mux::QueuedMessage item) {
          if (!item.message || !item.message->has_port_forward_channel()) std::abort();
          ++*answers;
          return true;
        },
        [&tunnel_allowed] { return tunnel_allowed; }, normalize,
        // The channels on a strand of the connection's executor, as the connection runs them.
        w.io.get_executor());
    const auto own = [&](const port_forward_fuzz::FrameRecord& r, vqz::PortForwardChannel& frame) {
      const auto body = r.body;
      if (r.kind == 1) {
        auto& open = frame.mut_open();
        open.channel_id = r.id;
        const std::uint8_t which = body.size() > 1 ? body[1] % 4 : 0;
        open.host = which == 0   ? "127.0.0.1"
                    : which == 1 ? "localhost"
                    : which == 2 ? "127.0.0.1"
                                 : "RDP";
        open.port = which == 2 ? port ^ 1 : which == 3 ? 0 : port;
        open.window = u32(body, 2);
        if (body.size() > 6) tunnel_allowed = body[6] % 8 != 0;
      }
      // Kind 6 is an empty frame; the others channel_frame has read.
      return true;
    };
    const auto handle = [&](const vqz::PortForwardChannel& frame) {
      record.handle(frame);
      return record.table_size();
    };
    port_forward_fuzz::play_records(data, size, w.io, own, handle);
  }
  // The record is gone: every channel ends.
  w.settle();
  return 0;
}
