#pragma once

// The UDP NAT test of a connect attempt: learns which public port the hole-punching socket has by
// sending `TestNatRequest` datagrams to the ID server until a `TestNatResponse` from the server's
// address comes back or the caller stops it. The port goes into a shared cell that the punch
// request reads; 0 means no answer yet. The test never fails the connect.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "libs/base/result.h"
#include "src/client/health_check_clock.h"

namespace libquorvane::client {

namespace asio = boost::asio;

// The port the ID server saw, written once by the test.
class NatTestPort {
 public:
  std::uint16_t get() const {
    std::lock_guard lock(mutex_);
    return port_;
  }
  void set(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    port_ = port;
  }

 private:
  mutable std::mutex mutex_;
  std::uint16_t port_ = 0;
};

inline constexpr std::chrono::milliseconds kNatTestFirstRetry{20};
inline constexpr std::chrono::milliseconds kNatTestMaxRetry{200};

// The retry interval after `interval`: 1.5 times it in whole milliseconds, at most 200 ms.
std::chrono::milliseconds next_nat_test_retry(std::chrono::milliseconds interval);

// What a finished test reports (also logged).
struct NatTestOutcome {
  std::uint16_t port = 0;
  std::uint32_t packets_sent = 0;
  bool answered = false;  // a TestNatResponse from the server ended it
};

// Sends the request twice, then again on the 20, 30, 45 ... 200 ms schedule until an answer from
// `server` arrives or `stop` completes (by a signal or because its sender was dropped).
// Datagrams from other addresses, unparsable ones and other kinds are skipped. Only the encoding
// error of the request is returned; everything else is logged.
asio::awaitable<base::Result<NatTestOutcome>> client_udp_nat_test(
    asio::ip::udp::endpoint server, std::shared_ptr<asio::ip::udp::socket> socket,
    std::shared_ptr<NatTestPort> nat_test_port, StopSignal nat_test_stop, TaskClock& clock);
// The same on the steady clock.
asio::awaitable<base::Result<NatTestOutcome>> client_udp_nat_test(
    asio::ip::udp::endpoint server, std::shared_ptr<asio::ip::udp::socket> socket,
    std::shared_ptr<NatTestPort> nat_test_port, StopSignal nat_test_stop);

}  // namespace libquorvane::client
