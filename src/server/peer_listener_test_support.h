#pragma once

// A loopback listener for tests and benchmarks of the server's acceptance: it accepts TCP
// connections on 127.0.0.1 (a free port) on threads of its own and hands each socket, as a
// direct TCP stream, to the server's acceptance (`accept_peer_connection`, secure), whose
// connection runs `entry` (the missing connection when empty). With `admit` off it closes every
// socket at once instead (the yardstick of a raw accept loop).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/server/server.h"

namespace libquorvane::server::testing {

class PeerListener {
 public:
  // `on_thread_start` runs first on each of the listener's `threads` (a benchmark marks the
  // thread it measures). Listens on `address` (loopback), on a port of its own.
  explicit PeerListener(int threads = 1, bool admit = true,
                        std::function<void()> on_thread_start = {},
                        const std::string& address = "127.0.0.1", ConnectionEntry entry = {});
  ~PeerListener();
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  const std::shared_ptr<Server>& server() const { return server_; }

 private:
  boost::asio::awaitable<void> loop();

  const bool admit_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::shared_ptr<Server> server_ = std::make_shared<Server>();
  std::vector<std::thread> threads_;
};

}  // namespace libquorvane::server::testing
