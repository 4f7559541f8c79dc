// A peer's bytes as a loopback TCP connection delivers them, cut where the writes of the peer and
// the reads of the receiver happen to fall: the receiver reads what the socket holds itself and
// through the runtime by turns, and must hand out exactly what the frame codec makes of the same
// bytes in one piece (the same payloads in order, then the same end or error).
//
// Input: byte 0 picks the peer's write size (1 to 256 times 257 bytes; odd: the receiver also
// takes the payloads the socket already holds whole between receives), byte 1 a payload limit
// (top bit set) or none; the rest is what the peer sends before it closes its side.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/frame_connection.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using vqz_common::transport::AnyStream;
using vqz_common::transport::BytesCodec;
using vqz_common::transport::FrameBuffer;
using vqz_common::transport::FrameConnection;

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::string end;  // "" for a clean end, else the error's message
};

// What the codec makes of the whole input, and how the stream ends behind it.
Outcome expected(const std::uint8_t* data, std::size_t size, std::optional<std::size_t> limit) {
  Outcome outcome;
  BytesCodec codec;
  if (limit) codec.set_max_payload_length(*limit);
  FrameBuffer input;
  input.append({data, size});
  for (;;) {
    auto decoded = codec.decode_frame(input);
    if (!decoded) {
      outcome.end = decoded.error().message();
      return outcome;
    }
    if (!*decoded) break;
    outcome.payloads.push_back(std::move(**decoded));
  }
  if (!input.empty() || codec.awaiting_payload()) {
    outcome.end = vqz_common::transport::kBytesRemaining;
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = (static_cast<std::size_t>(data[0]) + 1) * 257;
  const bool take_ready = (data[0] & 1) != 0;
  std::optional<std::size_t> limit;
  if (data[1] & 0x80) limit = static_cast<std::size_t>(data[1] & 0x7F) * 97;
  data += 2;
  size -= 2;
  const Outcome want = expected(data, size, limit);

  asio::io_context ctx;
  auto [peer, ours] = vqz_common::transport::testing::tcp_pair(ctx);

  auto writer = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    for (std::size_t offset = 0; offset < size && !ec;) {
      const std::size_t n = chunk < size - offset ? chunk : size - offset;
      co_await asio::async_write(peer, asio::buffer(data + offset, n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      offset += n;
    }
    peer.shutdown(tcp::socket::shutdown_send, ec);
  };
  Outcome got;
  bool ended = false;
  FrameConnection conn{AnyStream(std::move(ours))};
  if (limit) conn.set_max_payload_length(*limit);
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto next = co_await conn.next();
      if (!next) {
        got.end = next.error().message();
        break;
      }
      if (!*next) break;
      got.payloads.push_back(std::move(**next));
      // With an odd first byte, the payloads the socket already holds whole are taken the way a
      // sealed receiver takes the frame after a large one; the rest, an error and the end still
      // come through next().
      if (take_ready) {
        while (auto ready = conn.take_ready_payload()) got.payloads.push_back(std::move(*ready));
      }
    }
    ended = true;
    // A peer still writing behind an error finds the connection gone.
    conn.close();
  };
  asio::co_spawn(ctx, writer(), asio::detached);
  asio::co_spawn(ctx, reader(), asio::detached);
  ctx.run();
  if (!ended || got.payloads != want.payloads || got.end != want.end) std::abort();
  return 0;
}
