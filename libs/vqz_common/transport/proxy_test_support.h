#pragma once

// Loopback peers for the proxy and WebSocket tests: a free port, a child server process that is
// stopped again, a scripted TCP server and an echo target.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace vqz_common::transport::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

inline bool port_open(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// A server program run for one test; killed and reaped on destruction.
class ChildServer {
 public:
  ChildServer(std::vector<std::string> argv, std::uint16_t port) {
    auto pid = base::spawn_process(argv);
    if (!pid) return;
    pid_ = *pid;
    // Until it listens, however long a loaded machine takes to start it; the guard only ends
    // the wait for a server that never does, and a server that has ended is not waited for.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (port_open(port)) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ChildServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Accepts connections on loopback in a thread of its own and gives each, blocking, to `serve`.
class ScriptedServer {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit ScriptedServer(Serve serve, const char* address = "127.0.0.1")
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)),
        serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        boost::system::error_code ec;
        tcp::socket socket(io_);
        acceptor_.accept(socket, ec);
        if (ec || stop_) return;
        ++accepted_;
        workers_.emplace_back([this, s = std::move(socket)]() mutable {
          serve_(s);
          boost::system::error_code ignored;
          s.shutdown(tcp::socket::shutdown_both, ignored);
        });
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    boost::system::error_code ec;
    {
      // Wakes the blocking accept.
      asio::io_context io;
      tcp::socket s(io);
      s.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Serve serve_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Reads up to and including the blank line that ends an HTTP head.
inline std::string read_head(tcp::socket& s) {
  asio::streambuf buf;
  boost::system::error_code ec;
  asio::read_until(s, buf, "\r\n\r\n", ec);
  return std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
}

// Echoes every byte back until the peer closes.
inline void echo(tcp::socket& s) {
  char data[4096];
  boost::system::error_code ec;
  while (true) {
    std::size_t n = s.read_some(asio::buffer(data), ec);
    if (ec) return;
    asio::write(s, asio::buffer(data, n), ec);
    if (ec) return;
  }
}

using vqz_common::log::LogCapture;

inline std::vector<std::string> matching(const std::vector<std::string>& lines,
                                         std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

}  // namespace vqz_common::transport::testing
