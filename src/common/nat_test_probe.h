#pragma once

// What kind of NAT this host sits behind: two TCP connections from one local port to two ports
// of the ID server, whose answers tell the source port each one saw. One mapping for both
// (equal ports) means hole punching is worth trying.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "libs/base/proto/message_codec.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::common {

// The next rendezvous message that is not a key exchange; nothing on a time-out, a receive
// error, the end of the stream, an undecodable frame, or two key exchanges in a row.
asio::awaitable<std::optional<vqz::RendezvousMessage>> next_non_key_exchange_message(
    FramedStream& stream, std::optional<std::uint64_t> timeout_ms = std::nullopt);

// True when a NAT type was determined and stored, false when an answer was missing, or the
// error of a failed connect or send. Both links go through `connector`; `timeout_ms` bounds each
// connect and each receive.
asio::awaitable<base::Result<bool>> test_nat(const vqz_common::transport::Connector& connector,
                                             std::uint64_t timeout_ms = kRendezvousTimeoutMs);

// What the NAT test thread uses; each member defaults to the real one.
struct NatTestThreadHooks {
  // Brings the proxy settings and "allow-websocket" in step with the per-user server (by
  // default the IPC request to it).
  std::function<void()> refresh_socks_ws;
  // One test on a runtime of its own.
  std::function<base::Result<bool>()> run_test;
  // A pause on the monotonic clock.
  std::function<void(std::chrono::seconds)> sleep;
};

// The NAT test threads of a process: the server start's and those the IPC asks for share one, so
// that one runs at a time. Its composition owns it; the connector outlives it.
class NatTestRunner {
 public:
  explicit NatTestRunner(const vqz_common::transport::Connector& connector)
      : connector_(connector) {}
  NatTestRunner(const NatTestRunner&) = delete;
  NatTestRunner& operator=(const NatTestRunner&) = delete;

  // The thread body: returns at once while another thread runs it; stores NAT type 2 when a
  // proxy or WebSocket is in use, else tests until a type is known, pausing 1, 3, 7, ... 300 s.
  void test_nat_blocking(NatTestThreadHooks hooks = {});

 private:
  const vqz_common::transport::Connector& connector_;
  std::atomic<bool> running_{false};
};

// The pause after `previous` seconds: 2 * previous + 1, at most 300.
std::chrono::seconds next_nat_test_pause(std::chrono::seconds previous);

}  // namespace libquorvane::common
