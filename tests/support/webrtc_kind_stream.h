#pragma once

// A framed stream (one end of a loopback pair, say) that the code above it takes for a WebRTC
// data channel: its kind is kWebRtc, which never seals, and every call goes to the stream inside.
// A test that needs the channel's DTLS fingerprint derives from it and adds the fingerprint
// source. Header only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "libs/base/proto/bytes.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace test_support {

class WebRtcKindStream : public vqz_common::transport::Transport {
 public:
  explicit WebRtcKindStream(vqz_common::transport::FramedStream inner) : inner_(std::move(inner)) {}
  vqz_common::transport::TransportKind kind() const override {
    return vqz_common::transport::TransportKind::kWebRtc;
  }
  boost::asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> b) override {
    return inner_.send(b);
  }
  boost::asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> b) override {
    return inner_.send_bytes(b);
  }
  boost::asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    return inner_.next();
  }
  void close() override { inner_.close(); }

 private:
  vqz_common::transport::FramedStream inner_;
};

}  // namespace test_support
