#pragma once

// What the fuzz targets of the controlling session share: a stream that takes every send and
// never has anything to read, and a HOME of the run's own for the peer's settings files.

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "fuzz/private_home_fuzz.h"
#include "libs/vqz_common/transport/framed_stream.h"

namespace client_fuzz {

namespace asio = boost::asio;
namespace transport = vqz_common::transport;

class SinkTransport final : public transport::Transport {
 public:
  transport::TransportKind kind() const override { return transport::TransportKind::kTcp; }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t> bytes) override {
    sent += bytes.size();
    co_return base::Result<void>{};
  }
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> bytes) override {
    return send_raw(bytes);
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    co_return std::optional<base::proto::Bytes>();
  }
  std::size_t sent = 0;
};

// A HOME of the target's own, made at the first call and removed at exit.
inline void private_home() {
  static const bool done = fuzz_support::use_private_home("client-session-fuzz-");
  (void)done;
}

}  // namespace client_fuzz
