#pragma once

// A forward target for tests: a listener on 127.0.0.1 that sends back every byte each accepted
// connection sends, until the connection's sending side ends; and the client side of such an
// echo.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// How an EchoTarget ends its connections and itself.
struct EchoOptions {
  // Shut the connection's sending side once its peer's side ended (a half close passed on).
  bool half_close = false;
  // With a pool of its own: stop the pool at the end instead of waiting for every echo to end.
  bool stop_pool = false;
};

// Counts the connections accepted and those whose echo ended. Runs either on an executor the
// test owns (the test calls `stop` and ends its pool) or on a pool of its own, which the
// destructor ends after closing the listener.
class EchoTarget {
 public:
  explicit EchoTarget(boost::asio::any_io_executor executor, EchoOptions options = {})
      : options_(options),
        acceptor_(executor,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    boost::asio::co_spawn(executor, serve(), boost::asio::detached);
  }
  // A pool of `threads` threads of its own.
  explicit EchoTarget(int threads, EchoOptions options = {})
      : options_(options),
        pool_(std::in_place, static_cast<std::size_t>(threads)),
        acceptor_(*pool_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    boost::asio::co_spawn(*pool_, serve(), boost::asio::detached);
  }
  ~EchoTarget() {
    if (!pool_) return;
    stop();
    if (options_.stop_pool) pool_->stop();
    pool_->join();
  }
  EchoTarget(const EchoTarget&) = delete;
  EchoTarget& operator=(const EchoTarget&) = delete;

  // Closes the listener on its executor; connections already accepted go on echoing.
  void stop() {
    boost::asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return counts_->accepted; }
  int ended() const { return counts_->ended; }

 private:
  struct Counts {
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};
  };

  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++counts_->accepted;
      boost::asio::co_spawn(acceptor_.get_executor(),
                            echo(std::move(socket), counts_, options_.half_close),
                            boost::asio::detached);
    }
  }
  // Holds the counts itself: an echo may outlive the target when the test's pool runs on.
  static boost::asio::awaitable<void> echo(boost::asio::ip::tcp::socket socket,
                                           std::shared_ptr<Counts> counts, bool half_close) {
    std::vector<char> buffer(65'536);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(
          boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      auto [wec, w] =
          co_await boost::asio::async_write(socket, boost::asio::buffer(buffer.data(), n),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
    if (half_close) {
      boost::system::error_code ignored;
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    ++counts->ended;
  }

  EchoOptions options_;
  std::optional<boost::asio::thread_pool> pool_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// Writes `data` to 127.0.0.1:`port` and reads as much back; what came back ("connect: " and the
// error when there was no connection).
inline std::string round_trip(std::uint16_t port, const std::string& data) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "connect: " + ec.message();
  std::thread writer([&] {
    boost::system::error_code wec;
    boost::asio::write(s, boost::asio::buffer(data), wec);
  });
  std::string back(data.size(), '\0');
  const auto n = boost::asio::read(s, boost::asio::buffer(back), ec);
  back.resize(n);
  writer.join();
  return back;
}

}  // namespace test_support
