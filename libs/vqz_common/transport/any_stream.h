#pragma once

// One byte-stream type for everything that carries framed traffic: TCP and Unix sockets, KCP
// conversations, TLS over any of them, and streams that start with bytes already read by an
// earlier protocol step (a proxy's response head, for instance). AnyStream meets Asio's
// AsyncReadStream and AsyncWriteStream requirements, so Beast and asio::ssl can sit on top of it.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vqz_common::transport {

namespace asio = boost::asio;
using boost::system::error_code;

// Up to kMaxBuffers buffers of a scatter/gather sequence, held by value so that the erased
// operation owns its description of the buffers (the bytes themselves stay the caller's).
template <class Buffer>
class BufferArray {
 public:
  static constexpr std::size_t kMaxBuffers = 16;
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Sequence>
  static BufferArray from(const Sequence& buffers) {
    BufferArray out;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && out.count_ < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() != 0) out.buffers_[out.count_++] = b;
    }
    return out;
  }

  const Buffer* begin() const { return buffers_.data(); }
  const Buffer* end() const { return buffers_.data() + count_; }
  std::size_t total_size() const { return asio::buffer_size(*this); }

 private:
  std::array<Buffer, kMaxBuffers> buffers_{};
  std::size_t count_ = 0;
};

using MutableBuffers = BufferArray<asio::mutable_buffer>;
using ConstBuffers = BufferArray<asio::const_buffer>;
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// What a concrete stream has to offer to be held by AnyStream. Implementations live in
// any_stream.cpp (the generic adapter) and beside the streams that need their own (KCP, ...).
class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual asio::any_io_executor get_executor() = 0;
  virtual void async_read_some(MutableBuffers buffers, IoHandler handler) = 0;
  virtual void async_write_some(ConstBuffers buffers, IoHandler handler) = 0;
  // Ends the stream at once; pending operations complete with an error. Never throws.
  virtual void close() = 0;
  // Half-closes the sending direction where the transport knows how; a no-op elsewhere.
  virtual void shutdown_send() {}
  // The concrete stream, for callers that know what they hold (socket options, tests).
  virtual void* target(const std::type_info& type) = 0;
};

template <class S>
concept AsyncByteStream = requires(S& s, asio::mutable_buffer mb, asio::const_buffer cb) {
  s.get_executor();
  s.async_read_some(mb, [](error_code, std::size_t) {});
  s.async_write_some(cb, [](error_code, std::size_t) {});
};

// Adapter for any Asio stream: sockets, asio::ssl::stream<...>, KCP conversations that follow the
// Asio stream shape. close() closes the lowest layer that has a close().
template <AsyncByteStream S>
class AsioStreamImpl final : public StreamImpl {
 public:
  explicit AsioStreamImpl(S stream) : stream_(std::move(stream)) {}

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }
  void async_read_some(MutableBuffers buffers, IoHandler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }
  void async_write_some(ConstBuffers buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void close() override {
    error_code ec;
    if constexpr (requires { stream_.close(ec); }) {
      stream_.close(ec);
    } else if constexpr (requires { stream_.lowest_layer().close(ec); }) {
      stream_.lowest_layer().close(ec);
    } else if constexpr (requires { stream_.close(); }) {
      stream_.close();
    }
  }
  void shutdown_send() override {
    error_code ec;
    if constexpr (requires { stream_.shutdown(S::shutdown_send, ec); }) {
      stream_.shutdown(S::shutdown_send, ec);
    }
  }
  void* target(const std::type_info& type) override {
    return type == typeid(S) ? static_cast<void*>(&stream_) : nullptr;
  }

 private:
  S stream_;
};

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  // asio::ssl::stream and Beast look for a lowest layer; AnyStream is its own.
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

  // Takes ownership of any Asio stream (tcp::socket, local::stream_protocol::socket, ssl::stream).
  template <AsyncByteStream S>
  requires(!std::same_as<std::remove_cvref_t<S>, AnyStream>) explicit AnyStream(S&& stream)
      : impl_(std::make_unique<AsioStreamImpl<std::remove_cvref_t<S>>>(std::forward<S>(stream))) {}

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;
  ~AnyStream() = default;

  explicit operator bool() const { return impl_ != nullptr; }

  executor_type get_executor() const { return impl_->get_executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, MutableBuffers b) {
          impl->async_read_some(b, IoHandler(std::move(handler)));
        },
        token, MutableBuffers::from(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, ConstBuffers b) {
          impl->async_write_some(b, IoHandler(std::move(handler)));
        },
        token, ConstBuffers::from(buffers));
  }

  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  void close() {
    if (impl_) impl_->close();
  }
  void close(error_code& ec) {
    ec = {};
    close();
  }
  void shutdown_send() {
    if (impl_) impl_->shutdown_send();
  }

  // The concrete stream when it is of type S (exactly as it was handed in), else nullptr.
  template <class S>
  S* get_if() {
    return impl_ ? static_cast<S*>(impl_->target(typeid(S))) : nullptr;
  }

 private:
  std::unique_ptr<StreamImpl> impl_;
};

// How Beast closes a stream it gives up on (found by argument lookup).
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

// The closing step of a WebSocket over AnyStream (found by Beast through argument lookup).
inline void teardown(boost::beast::role_type, AnyStream& stream, error_code& ec) {
  stream.shutdown_send();
  stream.close(ec);
}
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, TeardownHandler&& handler) {
  error_code ec;
  teardown(role, stream, ec);
  asio::post(stream.get_executor(),
             [h = std::forward<TeardownHandler>(handler), ec]() mutable { std::move(h)(ec); });
}

// A stream whose first reads return `buffered` (bytes a previous step read past its own end),
// then continue with `inner`.
AnyStream with_buffered_bytes(AnyStream inner, std::vector<std::uint8_t> buffered);

}  // namespace vqz_common::transport
