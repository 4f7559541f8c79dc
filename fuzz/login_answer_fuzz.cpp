// The controlling side's handling of the peer's login answer, the first frame of a session, as
// large as a peer may send: a frame past the bound before the login is refused with a clear
// error from its header; any other is checked, parsed and handled (an error, a prompt or the
// peer's information); nothing out of bounds reaches the session's record, and nothing crashes.
//
// Input: one byte for the session kind (% 6), then the frame.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/client_session_fuzz.h"
#include "fuzz/session_loop_fuzz.h"
#include "libs/vqz_common/transport/bytes_codec.h"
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

  client_fuzz::SessionRig rig;
  rig.session.lc->write(
      [&](client::SessionLoginConfig& c) { c.conn_type = static_cast<std::uint8_t>(data[0] % 6); });
  rig.run([&](client::SessionLoop& loop, transport::FramedStream& stream) -> asio::awaitable<void> {
    co_await client::io_loop_handle_message(loop, base::proto::Bytes(frame), stream);
  });
  // Only an accepted answer stores the peer's information, and only one within the bounds.
  auto stored = rig.peer_info();
  if (stored && (!accepted || !client::check_peer_info(*stored))) std::abort();
  return 0;
}
