// Sequences of channel frames a peer may send into the controlling side's tunnel, beside local
// connections that become channels of it: opened answers with any window and text, data of any
// size up to a whole frame, closes, credit, and frames sent the wrong way, with the event loop
// run between frames and the tunnel's data path drained now and then. Whatever arrives, the
// table stays within its limit, a refusal notice is shown at most once per text, and the
// tunnel's end closes every channel.
//
// Input: records of one kind byte and a 24-bit length followed by that many bytes. Kind % 8:
// 0 the bytes are a whole `Message` as received; 1 a new local connection becomes a channel;
// 2 data for id byte (the rest of the record the payload); 3 close; 4 window update (add from 4
// bytes); 5 opened (success bit, window from 4 bytes, the rest the text); 6 takes what the
// channels queued for the peer; 7 runs the event loop until it is idle.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/port_forward_frame_records.h"
#include "libs/base/proto/message_codec.h"
#include "src/port_forward_mux/flow_control.h"
#include "src/port_forward_mux/frames.h"
#include "src/port_forward_mux/tunnel/tunnel.h"

namespace {

namespace asio = boost::asio;
namespace mux = libquorvane::port_forward_mux;
namespace tun = libquorvane::port_forward_mux::tunnel;
using asio::ip::tcp;

// Local connections per input, so that descriptors stay few.
constexpr int kMaxLocalConnections = 24;

struct World {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  void settle() { port_forward_fuzz::settle(io); }
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  w.io.restart();
  std::vector<tcp::socket> clients;
  std::map<std::string, int> shown;
  {
    auto [tunnel, paths] = tun::make_mux_tunnel(w.io.get_executor());
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto show = [&shown](const std::string& text) {
      if (++shown[text] > 1) std::abort();  // the clock never moves ten seconds here
    };
    const auto own = [&](const port_forward_fuzz::FrameRecord& r, vqz::PortForwardChannel& frame) {
      const auto body = r.body;
      switch (r.kind) {
        case 1: {
          // A connection that cannot be made leaves an empty frame.
          if (static_cast<int>(clients.size()) >= kMaxLocalConnections) return true;
          boost::system::error_code ec;
          tcp::socket client(w.io);
          client.connect(w.acceptor.local_endpoint(), ec);
          if (ec) return true;
          tcp::socket accepted = w.acceptor.accept(ec);
          if (ec) return true;
          std::vector<std::uint8_t> initial(body.begin(), body.end());
          if (!tun::mux_open_channel(tunnel, "127.0.0.1", 80, std::move(accepted),
                                     std::move(initial)))
            std::abort();  // fewer than 256 channels on a live tunnel always open
          clients.push_back(std::move(client));
          return false;
        }
        case 5:
          if (body.size() > 6)
            frame.mut_opened().message.assign(reinterpret_cast<const char*>(body.data() + 6),
                                              body.size() - 6);
          return true;
        case 6: {
          std::optional<vqz::Message> control;
          while (paths.control.try_pop(control) == mux::QueueReceiver<vqz::Message>::Poll::kItem) {
            if (!control->has_port_forward_channel()) std::abort();
          }
          while (paths.data->try_receive([](boost::system::error_code, mux::OutgoingFrame f) {
            if (!f.message.has_port_forward_channel()) std::abort();
          })) {
          }
          return false;
        }
        default:
          return true;
      }
    };
    const auto handle = [&](const vqz::PortForwardChannel& frame) {
      tunnel->handle_frame(frame, show, now);
      return tunnel->channel_count();
    };
    port_forward_fuzz::play_records(data, size, w.io, own, handle);
    // The tunnel's end: its paths go, every channel stops.
    paths.close();
    tunnel->end();
    w.settle();
    if (tunnel->channel_count() != 0) std::abort();
  }
  w.settle();
  return 0;
}
