#pragma once

// The answers this device gives to WebRTC offers that the ID server forwards. Each accepted
// offer counts as one answer in flight until its data channel opened or its peer connection was
// closed; offers are declined while 16 are. The peer's candidates reach an answer through its
// candidate route, found by the stream's session key; one task per answer waits for the channel,
// tidies the route up and hands the stream to the server like an accepted TCP stream.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "libs/base/result.h"
#include "libs/vqz_common/runtime/fifo_semaphore.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"
#include "src/rendezvous_mediator/ice_candidate.h"

namespace libquorvane::rendezvous_mediator {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxAnswersInFlight = 16;
// From the start of an answer's task until its data channel must be open.
inline constexpr std::uint64_t kWebRtcAnswerTimeoutMs = 18000;
// Candidate texts that may wait for one answer; more are dropped.
inline constexpr std::size_t kCandidateRouteCapacity = 64;
// The most remote candidates one answer hands to its peer connection.
inline constexpr std::size_t kMaxRouteCandidates = vqz_common::webrtc::kMaxRemoteCandidates;

// Answers neither connected nor closed yet. One for the process (answers_in_flight()); tests
// make their own.
class AnswersInFlight {
 public:
  // One more answer, unless kMaxAnswersInFlight are in flight; `seen` gets the count read.
  bool try_add(std::size_t& seen);
  void remove() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  std::size_t value() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> count_{0};
};
AnswersInFlight& answers_in_flight();

// The bounded queue of one answer's candidate texts. Two routes are the same when they are
// handles of the same queue.
using CandidateRoute = std::shared_ptr<IceCandidateQueue>;
// A fresh route for one answer.
CandidateRoute make_candidate_route(asio::any_io_executor executor);

// Session key text -> the route of the pending answer. One for the process (candidate_routes());
// tests make their own.
class CandidateRouteMap {
 public:
  // A newer answer under the same key takes the key over.
  asio::awaitable<void> insert(std::string session_key, CandidateRoute route);
  // Removes (and ends) the entry only while it holds this very route; whether it did.
  asio::awaitable<bool> remove_if_same(const std::string& session_key, const CandidateRoute& route);
  // Queues a received candidate on the route of `session_key`; false without a route or with
  // its queue full.
  asio::awaitable<bool> forward(const std::string& session_key, std::string candidate);
  asio::awaitable<std::optional<CandidateRoute>> find(const std::string& session_key);

 private:
  vqz_common::runtime::AsyncMutex mutex_;
  std::map<std::string, CandidateRoute> routes_;
};
CandidateRouteMap& candidate_routes();

// Hands each candidate text of `route` to the stream's peer connection until the route ends, at
// most kMaxRouteCandidates of them (the rest are dropped, said in one line at the end); failures
// are logged in batches.
asio::awaitable<void> forward_route_candidates(CandidateRoute route,
                                               vqz_common::webrtc::WebRtcStream stream);

// Where a connected answer goes: the server's connection acceptance (the key exchange, then the
// connection), returning when the connection ended.
using AcceptWebRtcStream = std::function<asio::awaitable<base::Result<void>>(
    vqz_common::transport::FramedStream, asio::ip::tcp::endpoint)>;

struct WebRtcAnswerTask {
  vqz_common::webrtc::WebRtcStream stream;
  std::string session_key;
  CandidateRoute route;
  asio::ip::tcp::endpoint peer;
  AcceptWebRtcStream accept;
  CandidateRouteMap* routes = &candidate_routes();
  AnswersInFlight* in_flight = &answers_in_flight();
  std::uint64_t timeout_ms = kWebRtcAnswerTimeoutMs;
};

// Waits for the data channel, removes the answer's route, and either hands the stream on or
// closes the peer connection in the background; the answer leaves the count exactly once.
asio::awaitable<void> webrtc_server_connection(WebRtcAnswerTask task);

// Closes `peer` and waits for it, then lowers the count. Run on the WebRTC I/O runtime.
asio::awaitable<void> answerer_close_task(std::shared_ptr<vqz_common::webrtc::WebRtcPeer> peer,
                                          AnswersInFlight* in_flight);

}  // namespace libquorvane::rendezvous_mediator
