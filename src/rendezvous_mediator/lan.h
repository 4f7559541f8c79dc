#pragma once

// Answers LAN discovery: a controlling side on the same network broadcasts a PeerDiscovery
// "ping" in a RendezvousMessage datagram to UDP port 21119; every installed host that allows it
// answers the sender with a "pong" carrying its ID, user, host name and hardware address.
//
// Anything else that arrives (other messages, bytes that do not decode, pongs of other hosts'
// discovery) is dropped; a flood of pings is answered at a bounded rate, per sender and in all.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "libs/base/clock.h"
#include "src/common/lan_discovery.h"

namespace libquorvane::rendezvous_mediator {

namespace asio = boost::asio;

using common::kLanDiscoveryPort;
using common::LanIdentity;
// One answer per sender per this interval.
inline constexpr std::chrono::milliseconds kLanAnswerInterval{1000};
// Answers to all senders together within one interval.
inline constexpr std::size_t kLanAnswersPerInterval = 32;
// Senders remembered for the per-sender limit; beyond this, pings of new senders wait for the
// table to age.
inline constexpr std::size_t kLanSenderTable = 1024;

// This device's identity, read afresh (the ID may change while the process runs).
LanIdentity current_lan_identity();

// The rate limit of the answers: per sender address and in all, over kLanAnswerInterval.
class LanAnswerLimit {
 public:
  explicit LanAnswerLimit(const base::Clock& clock = base::system_clock()) : clock_(&clock) {}
  // True when `sender` may be answered now (and counts the answer).
  bool allow(const asio::ip::address& sender);

 private:
  const base::Clock* clock_;
  std::map<asio::ip::address, std::chrono::steady_clock::time_point> last_answer_;
  std::chrono::steady_clock::time_point window_start_{};
  std::size_t window_answers_ = 0;
};

struct LanListenerSettings {
  asio::ip::udp::endpoint local{asio::ip::address_v4::any(), kLanDiscoveryPort};
  const base::Clock* clock = &base::system_clock();
  // Where the identity comes from; current_lan_identity when empty.
  std::function<LanIdentity()> identity{};
  // Called once the socket is bound, with its local address (tests bind port 0).
  std::function<void(const asio::ip::udp::endpoint&)> bound{};
};

// The listener's task: serves until its socket fails or the task is cancelled.
asio::awaitable<void> lan_discovery_serve(LanListenerSettings settings);

// Runs the listener on the calling thread for the life of the process (port 21119). Returns only
// when the port cannot be bound or the socket fails.
void lan_discovery_listener();

}  // namespace libquorvane::rendezvous_mediator
