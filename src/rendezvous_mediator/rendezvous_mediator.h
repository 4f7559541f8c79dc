#pragma once

// The rendezvous mediator: keeps this device registered with one ID server and serves what the
// server asks of it. Per ID server and server cycle it holds one TCP link, secured by the signed
// key exchange. On it the mediator registers the ID (RegisterPeer, at the keep-alive period) and,
// when the server asks or this host's key is not yet confirmed there, the ID with its uuid and
// long-term public key (RegisterPk). The server's requests each run as a task of their own, a
// bounded number at a time:
//   PunchHole      -> PunchHoleSent on a fresh secured link, then (where "enable-udp-punch"
//                     allows) a UDP punch and a KCP stream handed to the stream acceptance;
//   RequestRelay   -> the relay acceptance;
//   FetchLocalAddr -> LocalAddr on a fresh secured link.
// A WebRTC offer in a PunchHole gets its answer in the PunchHoleSent (webrtc_answer.h); the
// IceCandidate messages the server forwards go to the answer they name.
//
// When the link fails, the mediator logs "rendezvous mediator error: " and the error, and sets
// the common stop flag, so that every mediator of the cycle ends and the server start begins a
// new cycle after the cycle's minimum duration. All mediators see the stop flag within 100 ms.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "libs/base/clock.h"
#include "libs/base/result.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads.h"
#include "proto/rendezvous.pb.h"
#include "src/common/rendezvous_link.h"
#include "src/rendezvous_mediator/mediator_state.h"
#include "src/rendezvous_mediator/relay_request.h"

namespace libquorvane::rendezvous_mediator {

namespace asio = boost::asio;
using vqz_common::transport::FramedStream;

inline constexpr std::uint64_t kMinCycleDurationMs = 18000;
// The cycle after a reset or unresolvable-host error ("10054", "11001") is shorter.
inline constexpr std::uint64_t kShortCycleDurationMs = 3000;
inline constexpr const char* kMediatorErrorPrefix = "rendezvous mediator error: ";

// How often a waiting mediator looks at the stop flag.
inline constexpr std::uint64_t kStopCheckMs = 100;
// RegisterPeer interval until the server announces its own (RegisterPkResponse.keep_alive).
inline constexpr std::uint64_t kKeepAliveMs = 12000;
// An announced period is held to this range (seconds).
inline constexpr std::int32_t kMinKeepAliveSecs = 1;
inline constexpr std::int32_t kMaxKeepAliveSecs = 3600;
// Unanswered registrations in a row after which the link counts as failed; the wait for an
// answer starts at 3000 ms and doubles with every miss, up to kMaxRequestTimeoutMs.
inline constexpr std::uint32_t kMaxUnanswered = 3;
inline constexpr std::uint64_t kMaxRequestTimeoutMs = 30000;
// A RegisterPk the server asks for again within this time of the last one is not sent.
inline constexpr std::chrono::milliseconds kRegisterPkInterval{30000};
// Request tasks of one mediator running at once; further requests are dropped (and logged).
inline constexpr std::size_t kMaxRequestTasks = 64;
// The largest frame the ID server may send.
inline constexpr std::size_t kMaxServerFrame = common::kMaxRendezvousFrame;

inline constexpr const char* kNoAnswerError = "the ID server stopped answering";
inline constexpr const char* kClosedError = "the ID server closed the link";
inline constexpr const char* kNoIdError = "this device has no ID";
inline constexpr const char* kNoStreamThreadsError = "no stream threads to key the link with";

// The cycle's minimum duration in milliseconds, shared by the server start and the mediators of
// one cycle; a mediator may lower it.
class MinCycleDuration {
 public:
  explicit MinCycleDuration(std::uint64_t ms = kMinCycleDurationMs) : ms_(ms) {}
  std::uint64_t get() const {
    std::shared_lock lock(mutex_);
    return ms_;
  }
  void set(std::uint64_t ms) {
    std::unique_lock lock(mutex_);
    ms_ = ms;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::uint64_t ms_;
};
using MinCycleDurationHandle = std::shared_ptr<MinCycleDuration>;

// Slot `slot` of the per-connection permission overrides: two bits at 2*slot; 1 is off, 2 is
// on, anything else (and a slot beyond the 32 a 64-bit field holds) leaves it to the option.
std::optional<bool> control_permission_slot(const vqz::ControlPermissions& permissions,
                                            unsigned slot);
// What a request may hand to the connection: from a link that the key exchange did not secure,
// overrides that switch a permission on are dropped (left to the option); those that switch one
// off stay.
vqz::ControlPermissions admitted_control_permissions(const vqz::ControlPermissions& permissions,
                                                     bool secured_link);

// Where the server's requests lead: the server's stream and relay acceptance in the program;
// fakes in tests.
class MediatorRequests {
 public:
  virtual ~MediatorRequests() = default;
  virtual asio::awaitable<base::Result<void>> relay(RelayRequest request,
                                                    RendezvousServerInfo rendezvous) = 0;
  // A stream a punch produced; `secure` is always true here.
  virtual asio::awaitable<base::Result<void>> peer_stream(
      std::optional<vqz::ControlPermissions> control_permissions, FramedStream stream,
      asio::ip::tcp::endpoint peer, bool secure) = 0;
};

struct MediatorSettings {
  const base::Clock* clock = &base::system_clock();
  std::uint64_t stop_check_ms = kStopCheckMs;
  std::uint64_t keep_alive_ms = kKeepAliveMs;
  std::size_t max_request_tasks = kMaxRequestTasks;
  std::uint64_t timeout_ms = common::kRendezvousTimeoutMs;
  // Every link to the ID server goes through it; required, it outlives the run (the program's
  // composition builds the one it hands in).
  const vqz_common::transport::Connector* connector = nullptr;
  // Where each answer of the server is noted (the server start's; none: not noted).
  OnlineTimes* online_times = nullptr;

  // The threads the keyed links work on: the process's (the server's), which outlive the run.
  // Required: without them no link is opened.
  vqz_common::transport::StreamThreads* stream_threads = nullptr;
};

// Runs the registration and the request handling with the ID server `address` until the common
// stop flag of `state` is set (see above). Never throws; every failure ends in the error line.
// The server start wires `requests` to the server (src/server/start/mediator_requests.h) and
// hands in the process's `state`, which outlives the run.
asio::awaitable<void> rendezvous_mediator_run(std::string address,
                                              MinCycleDurationHandle min_cycle_duration,
                                              std::shared_ptr<MediatorRequests> requests,
                                              MediatorState& state, MediatorSettings settings = {});

// One session with the server: returns when the stop flag is set (success) or the link fails
// (the error, without the prefix). For the run above and for tests.
asio::awaitable<base::Result<void>> rendezvous_mediator_session(
    std::string address, std::shared_ptr<MediatorRequests> requests, MediatorState& state,
    MediatorSettings settings);

}  // namespace libquorvane::rendezvous_mediator
