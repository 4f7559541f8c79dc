// The ICE candidate bridge against a scripted ID server over TCP on 127.0.0.1: local candidates
// go out twice at least 400 ms apart, remote ones reach the WebRTC stream only with this
// session's key, and the bridge ends on the stop signal, the end of the link or a stalled send.

#include "src/client/ice_bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "proto/rendezvous.pb.h"

namespace libquorvane::client {
namespace {

namespace se = vqz_common::transport;
using std::chrono::milliseconds;
using vqz_common::log::LogCapture;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> ice(std::string key, std::string candidate) {
  vqz::RendezvousMessage message;
  auto& c = message.mut_ice_candidate();
  c.id = "peer";
  c.session_key = std::move(key);
  c.candidate = std::move(candidate);
  return *base::proto::rendezvous_message_write_to_bytes(message);
}

struct Seen {
  std::string candidate;
  Clock::time_point at;
};

class IceBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = se::testing::tcp_pair(io_);
    client_end_ = se::testing::tcp_session_stream(std::move(pair.client));
    server_ =
        std::make_shared<FramedStream>(se::testing::tcp_session_stream(std::move(pair.server)));
    asio::co_spawn(io_, read_server(), asio::detached);
    LogCapture::get().clear();
  }

  asio::awaitable<void> read_server() {
    auto server = server_;
    for (;;) {
      auto frame = co_await server->next();
      if (!frame || !*frame) co_return;
      auto message = base::proto::rendezvous_message_parse(**frame);
      if (!message || !message->has_ice_candidate()) continue;
      const auto& c = message->ice_candidate();
      EXPECT_EQ(c.id, "my-id");
      EXPECT_EQ(c.session_key, "key-1");
      EXPECT_TRUE(c.socket_addr.empty());
      seen_.push_back({c.candidate, Clock::now()});
    }
  }

  void start(FramedStream stream) {
    auto stop = vqz_common::runtime::make_unbounded_channel<std::monostate>(io_.get_executor());
    auto local = vqz_common::runtime::make_unbounded_channel<std::string>(io_.get_executor());
    stop_ = std::move(stop.sender);
    local_ = std::move(local.sender);
    AddRemoteCandidate add = [this](std::string_view candidate) -> base::Result<void> {
      added_.emplace_back(candidate);
      if (candidate.starts_with("bad")) return base::make_error("rejected by the stack");
      return {};
    };
    result_ =
        asio::co_spawn(io_,
                       ice_candidate_bridge(std::move(stream), add, "my-id", "key-1",
                                            std::move(stop.receiver), std::move(local.receiver)),
                       asio::use_future);
  }
  void start() { start(std::move(client_end_)); }

  // Frames from the server, one after the other in one task (a stream takes one send at a time).
  void server_send(std::vector<std::uint8_t> bytes) { server_send_all({std::move(bytes)}); }
  void server_send_all(std::vector<std::vector<std::uint8_t>> frames) {
    asio::co_spawn(
        io_,
        [](std::shared_ptr<FramedStream> s,
           std::vector<std::vector<std::uint8_t>> all) -> asio::awaitable<void> {
          for (const auto& b : all) (void)co_await s->send_bytes(b);
        }(server_, std::move(frames)),
        asio::detached);
  }

  void run_for(milliseconds ms) {
    io_.restart();
    io_.run_for(ms);
  }
  bool finished() { return result_.wait_for(milliseconds(0)) == std::future_status::ready; }
  IceBridgeCounts finish(milliseconds within = milliseconds(2000)) {
    const auto until = Clock::now() + within;
    while (!finished() && Clock::now() < until) run_for(milliseconds(5));
    EXPECT_TRUE(finished());
    return finished() ? result_.get() : IceBridgeCounts{};
  }

  std::map<std::string, std::vector<Clock::time_point>> by_candidate() const {
    std::map<std::string, std::vector<Clock::time_point>> out;
    for (const auto& s : seen_) out[s.candidate].push_back(s.at);
    return out;
  }

  asio::io_context io_;
  FramedStream client_end_;
  std::shared_ptr<FramedStream> server_;
  std::vector<Seen> seen_;
  std::vector<std::string> added_;
  vqz_common::runtime::ChannelSender<std::monostate> stop_;
  IceCandidateSender local_;
  std::future<IceBridgeCounts> result_;
};

TEST_F(IceBridge, EachLocalCandidateGoesOutTwiceAtLeast400MsApartAndNeverAThirdTime) {
  start();
  local_.send("candidate:1 udp");
  run_for(milliseconds(150));
  local_.send("candidate:2 tcp");
  run_for(milliseconds(1500));
  stop_.send(std::monostate{});
  const auto counts = finish();
  EXPECT_EQ(counts.sent, 2u);
  EXPECT_EQ(counts.resent, 2u);
  const auto seen = by_candidate();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [candidate, times] : seen) {
    SCOPED_TRACE(candidate);
    ASSERT_EQ(times.size(), 2u);
    const auto gap = std::chrono::duration_cast<milliseconds>(times[1] - times[0]);
    EXPECT_GE(gap, milliseconds(400));
    // Re-sent on the first pass after 400 ms: one 100 ms wait later at most, on a quiet machine.
    EXPECT_LT(gap, milliseconds(1000));
  }
}

TEST_F(IceBridge, OnlyCandidatesWithThisSessionsKeyReachTheWebRtcStream) {
  start();
  vqz::RendezvousMessage other;
  other.mut_health_check().token = "t";
  std::vector<std::vector<std::uint8_t>> frames = {
      ice("", "candidate:empty-key"),
      ice("key-2", "candidate:other-key"),
      ice("key-1 ", "candidate:longer-key"),
      ice("key-1", ""),
      {0xff, 0xfe, 0x00},
      *base::proto::rendezvous_message_write_to_bytes(other),
      ice("key-1", "candidate:good")};
  for (int i = 0; i < 50; ++i) frames.push_back(ice("key-1", "bad:" + std::to_string(i)));
  server_send_all(std::move(frames));
  run_for(milliseconds(600));
  EXPECT_FALSE(finished());
  ASSERT_FALSE(added_.empty());
  EXPECT_EQ(added_.front(), "candidate:good");
  EXPECT_EQ(added_.size(), 51u);
  // Rejections are counted and told once for the minute, not once each.
  const auto log = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(
                log, "failed to add 1 WebRTC ICE candidate(s), last: rejected by the stack"),
            1u);
  EXPECT_EQ(LogCapture::count(log, "WebRTC ICE candidate(s)"), 1u);
  stop_.send(std::monostate{});
  const auto counts = finish();
  EXPECT_EQ(counts.added, 1u);
  EXPECT_EQ(counts.rejected, 50u);
}

// A peer, or an ID server, that sends candidates without end gets no more than the bound into the
// WebRTC stream (whose ICE agent keeps every one it is given); the bridge goes on with its other
// work, and the dropped ones are told once for the minute.
TEST_F(IceBridge, RemoteCandidatesPastTheBoundAreDroppedAndTheBridgeGoesOn) {
  start();
  std::vector<std::vector<std::uint8_t>> frames;
  const std::size_t sent = kMaxBridgedIceCandidates + 44;
  for (std::size_t i = 0; i < sent; ++i) {
    frames.push_back(ice("key-1", "candidate:" + std::to_string(i)));
  }
  server_send_all(std::move(frames));
  // Until the first drop is told (the flood is read in order: the bound is full by then).
  const std::string told =
      "dropped 1 remote WebRTC ICE candidate(s) past " + std::to_string(kMaxBridgedIceCandidates);
  std::vector<std::string> log;
  for (int i = 0; i < 500 && LogCapture::count(log, told) == 0; ++i) {
    run_for(milliseconds(20));
    for (auto& line : LogCapture::get().take()) log.push_back(std::move(line));
  }
  EXPECT_FALSE(finished());
  EXPECT_EQ(LogCapture::count(log, told), 1u);
  ASSERT_EQ(added_.size(), kMaxBridgedIceCandidates);
  EXPECT_EQ(added_.back(), "candidate:" + std::to_string(kMaxBridgedIceCandidates - 1));
  // Our own candidate still goes out twice; by its second send the rest of the flood is read.
  local_.send("candidate:ours");
  for (int i = 0; i < 500 && by_candidate()["candidate:ours"].size() < 2; ++i) {
    run_for(milliseconds(20));
  }
  EXPECT_EQ(by_candidate()["candidate:ours"].size(), 2u);
  for (auto& line : LogCapture::get().take()) log.push_back(std::move(line));
  EXPECT_EQ(LogCapture::count(log, "remote WebRTC ICE candidate(s) past"), 1u);
  stop_.send(std::monostate{});
  const auto counts = finish();
  EXPECT_EQ(counts.added, kMaxBridgedIceCandidates);
  EXPECT_EQ(counts.dropped, 44u);
}

TEST_F(IceBridge, ClosedLocalChannelLeavesRemoteCandidatesAndResendsGoing) {
  start();
  local_.send("candidate:last");
  local_.reset();
  run_for(milliseconds(50));
  server_send(ice("key-1", "candidate:remote"));
  run_for(milliseconds(700));
  EXPECT_FALSE(finished());
  EXPECT_EQ(added_, std::vector<std::string>{"candidate:remote"});
  EXPECT_EQ(by_candidate()["candidate:last"].size(), 2u);
  stop_.reset();  // a dropped stop sender stops it too
  finish();
}

TEST_F(IceBridge, EndsWhenTheServerLinkEnds) {
  start();
  run_for(milliseconds(150));
  server_->close();
  finish();
}

// A link whose sends never complete.
class StalledSends final : public se::Transport {
 public:
  explicit StalledSends(asio::any_io_executor executor) : timer_(executor) {}
  se::TransportKind kind() const override { return se::TransportKind::kTcp; }
  asio::awaitable<base::Result<void>> send_raw(std::span<const std::uint8_t>) override {
    timer_.expires_at(Clock::time_point::max());
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return base::make_error("cancelled");
  }
  asio::awaitable<base::Result<void>> send_bytes(std::span<const std::uint8_t> b) override {
    return send_raw(b);
  }
  asio::awaitable<base::Result<std::optional<base::proto::Bytes>>> next() override {
    asio::steady_timer wait(co_await asio::this_coro::executor, Clock::time_point::max());
    (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return base::make_error("cancelled");
  }

 private:
  asio::steady_timer timer_;
};

TEST_F(IceBridge, ASendStalledForThreeSecondsEndsTheBridge) {
  start(FramedStream(std::make_unique<StalledSends>(io_.get_executor())));
  local_.send("candidate:stuck");
  const auto began = Clock::now();
  const auto counts = finish(milliseconds(5000));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_EQ(counts.sent, 0u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "WebRTC ICE candidate send timed out"), 1u);
}

}  // namespace
}  // namespace libquorvane::client
