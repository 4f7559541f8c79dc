#include "src/rendezvous_mediator/webrtc_answer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/webrtc/signalling.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"

namespace libquorvane::rendezvous_mediator {
namespace {

constexpr const char* kTarget = "libquorvane::rendezvous_mediator";
constexpr const char* kWebRtcTarget = "vqz_common::webrtc";

asio::awaitable<void> close_peer(std::shared_ptr<vqz_common::webrtc::WebRtcPeer> peer) {
  peer->close();
  co_return;
}

// Closes `peer` on the WebRTC I/O runtime (when there is one) and waits for the close.
asio::awaitable<void> close_on_runtime(std::shared_ptr<vqz_common::webrtc::WebRtcPeer> peer) {
  const auto runtime = vqz_common::webrtc::webrtc_io_executor();
  if (!runtime) co_return;
  try {
    co_await asio::co_spawn(*runtime, close_peer(std::move(peer)), asio::use_awaitable);
  } catch (const std::exception& e) {
    LOG_DEBUG(kWebRtcTarget, "WebRTC close failed: {}", e.what());
  }
}

}  // namespace

bool AnswersInFlight::try_add(std::size_t& seen) {
  seen = count_.load(std::memory_order_acquire);
  while (seen < kMaxAnswersInFlight) {
    if (count_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

AnswersInFlight& answers_in_flight() {
  static AnswersInFlight count;
  return count;
}

CandidateRoute make_candidate_route(asio::any_io_executor executor) {
  return std::make_shared<IceCandidateQueue>(std::move(executor), kCandidateRouteCapacity);
}

asio::awaitable<void> CandidateRouteMap::insert(std::string session_key, CandidateRoute route) {
  auto guard = co_await mutex_.lock();
  routes_[std::move(session_key)] = std::move(route);
}

asio::awaitable<bool> CandidateRouteMap::remove_if_same(const std::string& session_key,
                                                        const CandidateRoute& route) {
  auto guard = co_await mutex_.lock();
  const auto it = routes_.find(session_key);
  if (it == routes_.end() || it->second != route) co_return false;
  it->second->close();
  routes_.erase(it);
  co_return true;
}

asio::awaitable<bool> CandidateRouteMap::forward(const std::string& session_key,
                                                 std::string candidate) {
  auto guard = co_await mutex_.lock();
  const auto it = routes_.find(session_key);
  if (it == routes_.end()) co_return false;
  co_return it->second->push(std::move(candidate));
}

asio::awaitable<std::optional<CandidateRoute>> CandidateRouteMap::find(
    const std::string& session_key) {
  auto guard = co_await mutex_.lock();
  const auto it = routes_.find(session_key);
  if (it == routes_.end()) co_return std::nullopt;
  co_return it->second;
}

CandidateRouteMap& candidate_routes() {
  static CandidateRouteMap routes;
  return routes;
}

asio::awaitable<void> forward_route_candidates(CandidateRoute route,
                                               vqz_common::webrtc::WebRtcStream stream) {
  std::size_t failed = 0;
  std::string last;
  auto report = [&] {
    if (failed == 0) return;
    LOG_WARN(kTarget, "failed to add {} remote WebRTC ICE candidate(s), last: {}", failed, last);
    failed = 0;
  };
  std::size_t handed = 0;
  std::size_t dropped = 0;
  while (auto text = co_await route->pop()) {
    // The queue is drained as it fills, so its capacity alone bounds nothing over the answer's
    // life.
    if (handed >= kMaxRouteCandidates) {
      ++dropped;
      continue;
    }
    ++handed;
    auto added = vqz_common::webrtc::webrtc_signal_handler(*stream.peer_connection, *text);
    if (!added) {
      ++failed;
      last = added.error().message();
      // One line per burst of failures, however many the peer sends.
      if (failed == kCandidateRouteCapacity) report();
    }
  }
  report();
  if (dropped > 0) {
    LOG_WARN(kTarget, "dropped {} remote WebRTC ICE candidate(s) past {}", dropped,
             kMaxRouteCandidates);
  }
}

asio::awaitable<void> answerer_close_task(std::shared_ptr<vqz_common::webrtc::WebRtcPeer> peer,
                                          AnswersInFlight* in_flight) {
  co_await close_on_runtime(std::move(peer));
  in_flight->remove();
}

asio::awaitable<void> webrtc_server_connection(WebRtcAnswerTask task) {
  auto connected = co_await vqz_common::webrtc::wait_webrtc_connected(task.stream, task.timeout_ms);
  co_await task.routes->remove_if_same(task.session_key, task.route);
  // A route a newer answer displaced from the map is ours alone now: ended here too, or its
  // forwarding task would wait on it (holding the stream) for good.
  if (task.route) task.route->close();
  task.route.reset();
  auto peer = task.stream.peer_connection;
  if (!connected) {
    LOG_WARN(kTarget, "webrtc wait_connected failed: {}", connected.error().message());
    const auto runtime = vqz_common::webrtc::webrtc_io_executor();
    if (runtime) {
      asio::co_spawn(*runtime, answerer_close_task(std::move(peer), task.in_flight),
                     asio::detached);
    } else {
      task.in_flight->remove();
    }
    co_return;
  }
  task.in_flight->remove();
  auto framed = vqz_common::webrtc::make_webrtc_framed_stream(std::move(task.stream));
  auto accepted = co_await task.accept(std::move(framed), task.peer);
  if (!accepted) {
    LOG_WARN(kTarget, "failed to create WebRTC server connection: {}", accepted.error().message());
  }
  co_await close_on_runtime(std::move(peer));
}

}  // namespace libquorvane::rendezvous_mediator
