// The controlling side's handling of the peer's login answer, the first frame of a session, as
// large as a peer may send: a frame past the bound before the login is refused with a clear
// error from its header; any other is checked, parsed and handled (an error, a prompt or the
// peer's information); nothing out of bounds reaches the session's record, and nothing crashes.
//
// Input: one byte for the session kind (% 6), then the frame.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/client_session_fuzz.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/io_loop.h"
#include "src/client/peer_limits.h"

namespace {

namespace asio = boost::asio;
namespace client = libquorvane::client;
namespace transport = vqz_common::transport;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  client_fuzz::private_home();
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  if (frame.size() > client::kPeerFrameBeforeLogin) {
    // What the transport refuses from the header: the session ends with this text.
    const auto text = client::frame_error_before_login(
        base::Error(transport::kTooBigPacket, base::ErrorKind::kInvalidData));
    if (text.find("before the login") == std::string::npos) std::abort();
    return 0;
  }
  const bool accepted = client::is_accepted_login(frame);

  client::Session session;
  session.ui = std::make_shared<client::interfaces::FakeSessionUi>();
  session.lc->write([&](client::SessionLoginConfig& c) {
    c.id = "fuzz-peer";
    c.conn_type = static_cast<std::uint8_t>(data[0] % 6);
  });
  auto channel =
      vqz_common::runtime::make_unbounded_channel<client::SessionData>(asio::system_executor());
  session.sender->replace(channel.sender);
  asio::io_context io;
  {
    client::SessionLoop loop(session);
    loop.start_video_handler = [](std::size_t, auto, auto, auto) {};
    transport::FramedStream stream(std::make_unique<client_fuzz::SinkTransport>());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await client::io_loop_handle_message(loop, base::proto::Bytes(frame), stream);
        },
        asio::detached);
    io.run();
  }
  // Only an accepted answer stores the peer's information, and only one within the bounds.
  auto stored = session.lc->read([](const client::SessionLoginConfig& c) { return c.peer_info; });
  if (stored && (!accepted || !client::check_peer_info(*stored))) std::abort();
  while (channel.receiver.try_receive()) {
  }
  return 0;
}
