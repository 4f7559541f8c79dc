#pragma once

// Rendezvous messages over a framed stream, as a test's own ID-server client or host sends and
// reads them. Header only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace test_support {

// `msg` as one frame of `stream`.
inline boost::asio::awaitable<base::Result<void>> send_rendezvous(
    vqz_common::transport::FramedStream& stream, const vqz::RendezvousMessage& msg) {
  co_return co_await stream.send(base::proto::rendezvous_message_write_to_bytes(msg));
}

// The next frame of `stream` as a rendezvous message; none when no frame came within `ms`, the
// stream ended or the frame is no rendezvous message.
inline boost::asio::awaitable<std::optional<vqz::RendezvousMessage>> next_rendezvous(
    vqz_common::transport::FramedStream& stream, std::uint64_t ms = 3000) {
  auto frame = co_await vqz_common::transport::timeout_future<std::optional<base::proto::Bytes>>(
      ms, stream.next());
  if (!frame || !*frame) co_return std::nullopt;
  auto msg = base::proto::rendezvous_message_parse(**frame);
  if (!msg) co_return std::nullopt;
  co_return std::move(*msg);
}

}  // namespace test_support
