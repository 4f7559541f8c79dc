#include "src/rendezvous_mediator/webrtc_answer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/webrtc_fingerprint_source.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_events.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

namespace libquorvane::rendezvous_mediator {
namespace {

namespace wr = vqz_common::webrtc;
using vqz_common::log::LogCapture;
using vqz_common::runtime::block_on;
using vqz_common::transport::FramedStream;
using vqz_common::transport::TransportKind;

constexpr const char* kSdp =
    "v=0\r\ns=-\r\na=fingerprint:sha-256 AB:CD\r\nm=application 9 UDP/DTLS/SCTP x\r\n";

// One answering stream over a fake peer whose channel opens only when the test says so.
struct Answer {
  std::shared_ptr<wr::FakeWebRtcPeer> peer;
  std::shared_ptr<wr::StreamEvents> events;
  wr::WebRtcStream stream;
};

Answer make_answer(std::string key = "AB:CD") {
  auto executor = *wr::webrtc_io_executor();
  auto gate = std::make_shared<wr::ConnectionGate>();
  auto candidates = vqz_common::runtime::make_unbounded_channel<std::string>(executor);
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<wr::StreamEvents>(executor, gate, false, disconnected,
                                                   std::move(candidates.sender));
  auto peer = std::make_shared<wr::FakeWebRtcPeer>(events, executor, kSdp);
  events->attach(peer);
  auto stream = wr::make_webrtc_stream(peer, gate, std::move(candidates.receiver), disconnected,
                                       std::move(key), "webrtc://", 0, true, false);
  return Answer{peer, events, std::move(stream)};
}

void open(Answer& answer) {
  ASSERT_TRUE(answer.peer->report_incoming_channel({"bootstrap", true, -1, -1}));
  answer.peer->report_open();
}

// What the connection acceptance saw of each stream handed to it.
struct Accepted {
  int calls = 0;
  std::size_t in_flight_during = 99;
  bool webrtc_kind = false;
  std::optional<std::string> fingerprint;
};

AcceptWebRtcStream recording_accept(Accepted& seen, AnswersInFlight& in_flight,
                                    base::Result<void> result) {
  return [&seen, &in_flight, result](
             FramedStream stream,
             boost::asio::ip::tcp::endpoint) -> boost::asio::awaitable<base::Result<void>> {
    ++seen.calls;
    seen.in_flight_during = in_flight.value();
    seen.webrtc_kind = stream.kind() == TransportKind::kWebRtc;
    if (auto* source =
            dynamic_cast<vqz_common::transport::WebRtcFingerprintSource*>(&stream.transport())) {
      seen.fingerprint = co_await source->local_dtls_fingerprint();
    }
    co_return result;
  };
}

WebRtcAnswerTask make_task(Answer& answer, CandidateRouteMap& routes, AnswersInFlight& in_flight,
                           CandidateRoute route, AcceptWebRtcStream accept,
                           std::uint64_t timeout_ms) {
  WebRtcAnswerTask task;
  task.stream = answer.stream;
  task.session_key = answer.stream.session_key;
  task.route = std::move(route);
  task.accept = std::move(accept);
  task.routes = &routes;
  task.in_flight = &in_flight;
  task.timeout_ms = timeout_ms;
  return task;
}

// The close tasks run on the WebRTC I/O runtime after the answer's task ended.
bool wait_for_count(const AnswersInFlight& in_flight, std::size_t value) {
  for (int i = 0; i < 2000 && in_flight.value() != value; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return in_flight.value() == value;
}

TEST(WebRtcAnswerTest, SixteenStuckAnswersHoldTheCountUntilEachCloseRan) {
  LogCapture::get().clear();
  AnswersInFlight in_flight;
  CandidateRouteMap routes;
  std::vector<Answer> answers;
  std::size_t seen = 0;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(in_flight.try_add(seen));
    answers.push_back(make_answer("key-" + std::to_string(i)));
  }
  EXPECT_FALSE(in_flight.try_add(seen));
  EXPECT_EQ(seen, 16u);
  EXPECT_EQ(in_flight.value(), 16u);

  Accepted accepted;
  auto ran = block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    int done = 0;
    for (auto& answer : answers) {
      auto route = make_candidate_route(executor);
      co_await routes.insert(answer.stream.session_key, route);
      auto task = make_task(answer, routes, in_flight, route,
                            recording_accept(accepted, in_flight, {}), 40);
      boost::asio::co_spawn(
          executor,
          [&done, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
            co_await webrtc_server_connection(std::move(task));
            ++done;
          },
          boost::asio::detached);
    }
    boost::asio::steady_timer timer(executor);
    while (done < 16) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Every route went with its answer.
    for (auto& answer : answers) EXPECT_FALSE(co_await routes.find(answer.stream.session_key));
  }());
  ASSERT_TRUE(ran);
  ASSERT_TRUE(wait_for_count(in_flight, 0));
  EXPECT_EQ(accepted.calls, 0);
  for (auto& answer : answers) {
    EXPECT_TRUE(answer.peer->wait_closed(std::chrono::seconds(10)));
    EXPECT_EQ(answer.peer->closes(), 1);
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "webrtc wait_connected failed: WebRTC wait_connected timeout"),
            16u);
  EXPECT_TRUE(in_flight.try_add(seen));
}

TEST(WebRtcAnswerTest, AFinishingAnswerRemovesOnlyItsOwnRoute) {
  AnswersInFlight in_flight;
  CandidateRouteMap routes;
  Answer first = make_answer("same-key");
  Answer second = make_answer("same-key");
  open(first);
  Accepted accepted;
  auto ran = block_on([&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto first_route = make_candidate_route(executor);
    auto second_route = make_candidate_route(executor);
    std::size_t seen = 0;
    EXPECT_TRUE(in_flight.try_add(seen));
    co_await routes.insert("same-key", first_route);
    // A newer offer under the same key took the key over before the first answer connected.
    co_await routes.insert("same-key", second_route);
    co_await webrtc_server_connection(make_task(first, routes, in_flight, first_route,
                                                recording_accept(accepted, in_flight, {}), 0));
    // The displaced route ends with its answer all the same: its forwarding task (which holds
    // the route and the stream) returns instead of waiting for good.
    EXPECT_FALSE(first_route->push("{}"));
    auto held = co_await routes.find("same-key");
    EXPECT_TRUE(held && *held == second_route);
    EXPECT_TRUE(co_await routes.forward("same-key", "{}"));
    EXPECT_FALSE(co_await routes.remove_if_same("same-key", first_route));
    EXPECT_TRUE(co_await routes.remove_if_same("same-key", second_route));
    EXPECT_FALSE(co_await routes.forward("same-key", "{}"));
  }());
  ASSERT_TRUE(ran);
  EXPECT_EQ(accepted.calls, 1);
}

// The connected answer leaves the count before the acceptance runs (its session may last for
// hours), reaches it as a WebRTC stream that offers its fingerprint, and its peer connection is
// closed once the acceptance returned, with or without an error.
TEST(WebRtcAnswerTest, ConnectedAnswerIsHandedOnThenClosed) {
  struct Case {
    base::Result<void> accepted;
    std::size_t warnings;
  };
  for (const Case& c : {Case{{}, 0}, Case{base::make_error("key exchange refused"), 1}}) {
    LogCapture::get().clear();
    AnswersInFlight in_flight;
    CandidateRouteMap routes;
    Answer answer = make_answer();
    ASSERT_TRUE(block_on(answer.peer->create_answer(kSdp)));
    open(answer);
    std::size_t seen = 0;
    ASSERT_TRUE(in_flight.try_add(seen));
    Accepted accepted;
    auto ran = block_on([&]() -> boost::asio::awaitable<void> {
      auto route = make_candidate_route(co_await boost::asio::this_coro::executor);
      co_await routes.insert("AB:CD", route);
      co_await webrtc_server_connection(make_task(answer, routes, in_flight, route,
                                                  recording_accept(accepted, in_flight, c.accepted),
                                                  kWebRtcAnswerTimeoutMs));
      EXPECT_FALSE(co_await routes.find("AB:CD"));
    }());
    ASSERT_TRUE(ran);
    EXPECT_EQ(accepted.calls, 1);
    EXPECT_EQ(accepted.in_flight_during, 0u);
    EXPECT_TRUE(accepted.webrtc_kind);
    ASSERT_TRUE(accepted.fingerprint);
    EXPECT_FALSE(accepted.fingerprint->empty());
    EXPECT_EQ(in_flight.value(), 0u);
    // Asked by the dropped session stream and by the task itself (a peer ends once).
    EXPECT_TRUE(answer.peer->wait_closed(std::chrono::seconds(60)));
    EXPECT_GE(answer.peer->closes(), 1);
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                                "failed to create WebRTC server connection: key exchange refused"),
              c.warnings);
  }
}

TEST(WebRtcAnswerTest, PeerConnectionThatFailsBeforeOpeningIsClosedAndUncounted) {
  LogCapture::get().clear();
  AnswersInFlight in_flight;
  CandidateRouteMap routes;
  Answer answer = make_answer();
  std::size_t seen = 0;
  ASSERT_TRUE(in_flight.try_add(seen));
  answer.peer->report_state(wr::PeerConnectionState::kFailed);
  Accepted accepted;
  auto ran = block_on([&]() -> boost::asio::awaitable<void> {
    auto route = make_candidate_route(co_await boost::asio::this_coro::executor);
    co_await webrtc_server_connection(
        make_task(answer, routes, in_flight, route, recording_accept(accepted, in_flight, {}), 0));
  }());
  ASSERT_TRUE(ran);
  ASSERT_TRUE(wait_for_count(in_flight, 0));
  EXPECT_EQ(accepted.calls, 0);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "webrtc wait_connected failed: WebRTC connection closed: failed"),
            1u);
}

// The peer decides what it sends: a full route drops the rest, and bad texts cost one line per
// burst, not one each.
TEST(WebRtcAnswerTest, RouteCandidatesReachThePeerAndFailuresAreLoggedInBatches) {
  LogCapture::get().clear();
  Answer answer = make_answer();
  auto ran = block_on([&]() -> boost::asio::awaitable<void> {
    auto route = make_candidate_route(co_await boost::asio::this_coro::executor);
    for (std::size_t i = 0; i < kCandidateRouteCapacity - 1; ++i) {
      EXPECT_TRUE(route->push(i % 2 == 0 ? "not json" : ""));
    }
    EXPECT_TRUE(route->push(R"({"candidate":"candidate:1 1 UDP 1 192.0.2.1 9 typ relay"})"));
    EXPECT_FALSE(route->push("one too many"));
    route->close();
    co_await forward_route_candidates(route, answer.stream);
  }());
  ASSERT_TRUE(ran);
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "failed to add 32 remote WebRTC ICE candidate(s), last: "),
            1u);
  EXPECT_EQ(LogCapture::count(lines, "remote WebRTC ICE candidate"), 1u);
}

// The route's queue bounds what waits, not what passes: an ID server or peer that keeps sending
// while the queue is drained would have every candidate kept and paired by the ICE agent.
TEST(WebRtcAnswerTest, AnAnswerTakesAtMostItsShareOfRemoteCandidates) {
  LogCapture::get().clear();
  Answer answer = make_answer();
  const std::size_t sent = kMaxRouteCandidates + 44;
  auto ran = block_on([&]() -> boost::asio::awaitable<void> {
    // A queue as long as the flood stands for one drained as fast as it is filled.
    auto route =
        std::make_shared<IceCandidateQueue>(co_await boost::asio::this_coro::executor, sent);
    for (std::size_t i = 0; i < sent; ++i) {
      EXPECT_TRUE(route->push(R"({"candidate":"candidate:)" + std::to_string(i) +
                              R"( 1 UDP 1 192.0.2.1 9 typ relay"})"));
    }
    route->close();
    co_await forward_route_candidates(route, answer.stream);
  }());
  ASSERT_TRUE(ran);
  EXPECT_EQ(answer.peer->remote_candidates(), kMaxRouteCandidates);
  const auto lines = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(lines, "dropped 44 remote WebRTC ICE candidate(s) past " +
                                         std::to_string(kMaxRouteCandidates)),
            1u);
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
