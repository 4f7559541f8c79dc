/*
 * Puts already read bytes in front of a stream. Reads drain those bytes first and then pass to the
 * inner stream, while writes, shutdown and close go straight to it.
 */
#include "libs/vqz_common/transport/any_stream.h"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <cstring>

namespace vqz_common::transport {

namespace {

class BufferedStreamImpl final : public StreamImpl {
 public:
  BufferedStreamImpl(AnyStream inner, std::vector<std::uint8_t> buffered)
      : inner_(std::move(inner)), buffered_(std::move(buffered)) {}

  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

  void async_read_some(MutableBuffers buffers, IoHandler handler) override {
    if (offset_ >= buffered_.size()) {
      inner_.async_read_some(buffers, std::move(handler));
      return;
    }
    std::size_t copied = 0;
    // One read never mixes both sources: with 10 bytes left, a 16-byte read completes with 10 and
    // the next goes to `inner_`.
    for (const auto& b : buffers) {
      const std::size_t n = std::min(b.size(), buffered_.size() - offset_);
      std::memcpy(b.data(), buffered_.data() + offset_, n);
      offset_ += n;
      copied += n;
      if (offset_ == buffered_.size()) break;
    }
    if (offset_ == buffered_.size()) {
      buffered_.clear();
      buffered_.shrink_to_fit();
      // Reset along with the cleared vector, so 0 >= 0 sends later reads inward.
      offset_ = 0;
    }
    // Posted, so the handler never runs inside the initiating call.
    asio::post(inner_.get_executor(), asio::append(std::move(handler), error_code(), copied));
  }

  void async_write_some(ConstBuffers buffers, IoHandler handler) override {
    inner_.async_write_some(buffers, std::move(handler));
  }
  void close() override { inner_.close(); }
  void shutdown_send() override { inner_.shutdown_send(); }
  void* target(const std::type_info& type) override {
    // Only the wrapped AnyStream is offered; for the concrete socket, ask that one in turn.
    if (type == typeid(AnyStream)) return &inner_;
    return nullptr;
  }

 private:
  AnyStream inner_;
  std::vector<std::uint8_t> buffered_;
  std::size_t offset_ = 0;
};

}  // namespace

AnyStream with_buffered_bytes(AnyStream inner, std::vector<std::uint8_t> buffered) {
  if (buffered.empty()) return inner;
  return AnyStream(std::make_unique<BufferedStreamImpl>(std::move(inner), std::move(buffered)));
}

}  // namespace vqz_common::transport
