// The controlling side's handling of the peer's information sent on its own after the login, as
// large as a peer may send: a description past its bound is refused before it is parsed; any
// other is checked, and only one within the bounds changes the session's display list.
//
// Input: the bytes of a `PeerInfo`; the frame is the `Message` that carries them as its
// `peer_info` member, after a login answer that let the session in with one display.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz/client_session_fuzz.h"
#include "fuzz/session_loop_fuzz.h"
#include "libs/base/proto/message_codec.h"
#include "src/client/io_loop.h"
#include "src/client/peer_limits.h"

namespace {

namespace asio = boost::asio;
namespace client = libquorvane::client;
namespace transport = vqz_common::transport;

// Field 25 (peer_info), length-delimited, then the bytes.
base::proto::Bytes peer_info_frame(std::span<const std::uint8_t> info) {
  std::vector<std::uint8_t> frame{0xCA, 0x01};
  for (std::size_t n = info.size();; n >>= 7) {
    frame.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
    if (n < 0x80) break;
  }
  frame.insert(frame.end(), info.begin(), info.end());
  return base::proto::Bytes::from_vector(std::move(frame));
}

base::proto::Bytes accepted_login() {
  vqz::Message m;
  auto& info = m.mut_login_response().mut_peer_info();
  info.platform = "Linux";
  info.version = "1.5.1";
  info.displays.emplace_back().width = 1280;
  auto encoded = base::proto::message_write_to_bytes(m);
  if (!encoded) std::abort();
  return base::proto::Bytes(encoded->span());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  client_fuzz::private_home();
  client_fuzz::SessionRig rig;
  rig.run([&](client::SessionLoop& loop, transport::FramedStream& stream) -> asio::awaitable<void> {
    if (!co_await client::io_loop_handle_message(loop, accepted_login(), stream)) std::abort();
    co_await client::io_loop_handle_message(
        loop, peer_info_frame(std::span<const std::uint8_t>(data, size)), stream);
  });
  auto stored = rig.peer_info();
  if (!stored || stored->displays.size() > client::kMaxPeerDisplays) std::abort();
  return 0;
}
