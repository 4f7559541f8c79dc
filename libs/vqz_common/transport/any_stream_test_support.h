#pragma once

// Helpers for tests of the transports and of the streams above them: connected loopback socket
// pairs and session streams over them, a port that refuses connections and a way to run one
// coroutine to its end on a private io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/session_encryption.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"

namespace vqz_common::transport::testing {

namespace asio = boost::asio;

struct TcpPair {
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
};

// A loopback port that refuses every connection for as long as this lives: bound but not
// listening, and without address reuse, so that no other socket, of this process or of another
// test running beside it, can be given the port. A port bound once and released can be handed at
// once to another test's server, which then answers in its place.
class ClosedPort {
 public:
  ClosedPort() : socket_(io_) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  asio::ip::tcp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// A connected loopback pair on `ctx` (an io_context or a thread pool). With `receive_buffer` the
// accepted end (`server`) takes so few bytes unread: it is set on the listener, so the window
// that end advertises is small from the first byte.
template <class Context>
TcpPair tcp_pair(Context& ctx, int receive_buffer = 0) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  if (receive_buffer > 0) {
    acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  // A signal (a fuzzer's timer, say) can cut the blocking connect and accept. A cut connect goes
  // on in the kernel: asked again it is under way, then done; a cut accept is asked again.
  boost::system::error_code ec;
  asio::ip::tcp::socket client(ctx);
  for (;;) {
    client.connect(acceptor.local_endpoint(), ec);
    if (!ec || ec == asio::error::already_connected) break;
    if (ec != asio::error::interrupted && ec != asio::error::already_started) {
      throw boost::system::system_error(ec, "connect");
    }
    std::this_thread::yield();
  }
  asio::ip::tcp::socket server(ctx);
  do {
    acceptor.accept(server, ec);
  } while (ec == asio::error::interrupted);
  if (ec) throw boost::system::system_error(ec, "accept");
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

// One end of a pair as a TCP session stream. `keyed`: sealed with the one key every keyed end
// shares, as after the key exchange, so that a frame either end left unsealed would not open on
// the other.
inline FramedStream tcp_session_stream(asio::ip::tcp::socket socket, bool keyed = false) {
  const auto local = socket.local_endpoint();
  FramedStream stream = make_tcp_framed_stream(AnyStream(std::move(socket)), local);
  if (keyed) {
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    stream.set_encryption(SessionEncryption::shared_key(key), test_stream_threads());
  }
  return stream;
}

// Runs `op` until it finishes (or 10 s pass, which fails the test with an exception).
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    run(ctx, wrapped(std::move(op)));
  } else {
    // co_spawn wants a default-constructible result; optional gives every T one.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto future = asio::co_spawn(ctx, wrapped(std::move(op)), asio::use_future);
    ctx.restart();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("test coroutine hung");
      }
      ctx.run_for(std::chrono::milliseconds(5));
      ctx.restart();
    }
    return std::move(*future.get());
  }
}

// The result of a coroutine spawned earlier with use_future: the context keeps running until it
// is ready, since its last step may still wait on the context after the other side finished.
template <class T>
T finish(asio::io_context& ctx, std::future<T>& future) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("test coroutine hung");
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  return future.get();
}

}  // namespace vqz_common::transport::testing
