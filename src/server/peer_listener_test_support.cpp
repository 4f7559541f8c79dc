#include "src/server/peer_listener_test_support.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/server/peer_accept.h"

namespace libquorvane::server::testing {

namespace asio = boost::asio;
namespace se = vqz_common::transport;
using asio::ip::tcp;

PeerListener::PeerListener(int threads, bool admit, std::function<void()> on_thread_start,
                           const std::string& address, ConnectionEntry entry)
    : admit_(admit),
      acceptor_(io_, {asio::ip::make_address(address), 0}),
      endpoint_(acceptor_.local_endpoint()) {
  server_->connection_entry = std::move(entry);
  server_->stream_threads = &se::test_stream_threads();
  asio::co_spawn(io_, loop(), asio::detached);
  for (int i = 0; i < std::max(threads, 1); ++i) {
    threads_.emplace_back([this, on_thread_start] {
      if (on_thread_start) on_thread_start();
      io_.run();
    });
  }
}

PeerListener::~PeerListener() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  io_.stop();
  for (auto& t : threads_) t.join();
}

asio::awaitable<void> PeerListener::loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    if (!admit_) {
      socket.close(ec);
      continue;
    }
    const auto remote = socket.remote_endpoint(ec);
    const auto local = socket.local_endpoint(ec);
    asio::co_spawn(
        io_,
        accept_peer_connection(std::nullopt, std::nullopt,
                               se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), local),
                               remote, server_, true),
        asio::detached);
  }
}

}  // namespace libquorvane::server::testing
