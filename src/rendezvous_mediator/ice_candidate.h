#pragma once

// Forwards the local ICE candidates that the WebRTC stack keeps finding after the answer has
// gone out, through the ID server to the peer. Candidates travel only over a link secured by the
// signed key exchange (or over WebSocket); one link is opened on demand and reused.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "src/common/rendezvous_link.h"

namespace libquorvane::rendezvous_mediator {

namespace asio = boost::asio;

// Candidate texts from the WebRTC stack's threads to the sender's task, or from the ID server to
// the answer they name. Unlike a plain channel, closing keeps what was queued: the taker drains
// it first.
class IceCandidateQueue {
 public:
  explicit IceCandidateQueue(asio::any_io_executor executor,
                             std::size_t capacity = static_cast<std::size_t>(-1))
      : capacity_(capacity), wakeup_(executor, 1) {}

  // Thread-safe; false (the text dropped) once closed or with `capacity` texts waiting.
  bool push(std::string candidate);
  void close();
  // The next candidate, or nothing once the queue is closed and empty.
  asio::awaitable<std::optional<std::string>> pop();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wakeup_;
};

// Runs until the queue is closed and empty. Every failure is logged and drops the candidate
// concerned; nothing is returned as an error.
// The link is opened through `connector` and keyed on `threads`, which both outlive the sender;
// `timeout_ms` (the ID server's, common::kRendezvousTimeoutMs, in the program) bounds its connect.
asio::awaitable<base::Result<void>> send_ice_candidates(
    std::string session_key, std::string rendezvous_server, std::vector<std::uint8_t> socket_addr,
    std::shared_ptr<IceCandidateQueue> candidates, std::uint64_t timeout_ms,
    const vqz_common::transport::Connector& connector,
    vqz_common::transport::StreamThreads& threads);

}  // namespace libquorvane::rendezvous_mediator
