#include "libs/vqz_common/webrtc/webrtc_setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/runtime/timeout.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "tests/support/wait_until.h"

namespace vqz_common::webrtc {
namespace {

using log::LogCapture;
using runtime::block_on;
using std::chrono::milliseconds;

std::string sdp_with(const std::string& fingerprint, std::size_t padding = 0) {
  return "v=0\r\ns=-\r\na=fingerprint:" + fingerprint + "\r\n" +
         (padding ? "a=pad:" + std::string(padding, 'p') + "\r\n" : "") +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
}

// Makes fake peers, each with a fingerprint of its own, and keeps what it was asked.
struct Factory {
  std::mutex mutex;
  std::vector<std::shared_ptr<FakeWebRtcPeer>> peers;
  std::vector<WebRtcPeerConfig> configs;
  std::map<std::string, std::string> options;
  std::string refuse;
  std::string raise;  // thrown, as a library's exception would be
  std::size_t padding = 0;
  int made = 0;

  WebRtcSetupEnvironment environment() {
    WebRtcSetupEnvironment env;
    env.create_peer =
        [this](const WebRtcPeerConfig& config, std::shared_ptr<WebRtcPeerObserver> observer,
               boost::asio::any_io_executor executor) -> base::Result<std::shared_ptr<WebRtcPeer>> {
      std::lock_guard lock(mutex);
      if (!refuse.empty()) return base::make_error(refuse);
      if (!raise.empty()) throw std::runtime_error(raise);
      auto peer = std::make_shared<FakeWebRtcPeer>(
          std::move(observer), executor,
          sdp_with(fmt::format("sha-256 LOCAL:{}", ++made), padding));
      peers.push_back(peer);
      configs.push_back(config);
      return peer;
    };
    env.get_option = [this](std::string_view name) {
      std::lock_guard lock(mutex);
      auto it = options.find(std::string(name));
      return it == options.end() ? std::string() : it->second;
    };
    return env;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return peers.size();
  }
  std::shared_ptr<FakeWebRtcPeer> peer(std::size_t i) {
    std::lock_guard lock(mutex);
    return peers.at(i);
  }
  WebRtcPeerConfig config(std::size_t i) {
    std::lock_guard lock(mutex);
    return configs.at(i);
  }
};

class WebRtcSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_webrtc_setup_environment(factory.environment());
    LogCapture::get().clear();
  }
  void TearDown() override { set_webrtc_setup_environment({}); }

  base::Result<WebRtcStream> handoff(std::string_view endpoint, bool relay_only = false) {
    return block_on(webrtc_setup_handoff(endpoint, 18000, relay_only));
  }
  // A set-up whose result is kept by the test, not handed over.
  HandoffHolder setup_only(std::string endpoint, bool relay_only = false) {
    auto future = boost::asio::co_spawn(
        *webrtc_io_executor(),
        webrtc_stream_setup(factory.environment(), std::move(endpoint), 18000, relay_only),
        boost::asio::use_future);
    auto result = future.get();
    EXPECT_TRUE(result) << result.error().message();
    return result ? std::move(*result) : HandoffHolder();
  }
  static std::string offer_endpoint(const std::string& fingerprint, bool relay_only = false) {
    return *build_webrtc_endpoint(SessionDescription{SdpType::kOffer, sdp_with(fingerprint)},
                                  relay_only);
  }
  static std::optional<WebRtcStream> registered(const std::string& key) {
    return *block_on(WebRtcSessionRegistry::instance().find(key));
  }

  Factory factory;
};

TEST_F(WebRtcSetupTest, EmptyEndpointOffersAndRegistersUnderTheLocalFingerprint) {
  auto stream = handoff("");
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_TRUE(stream->offerer);
  EXPECT_EQ(stream->session_key, "sha-256 LOCAL:1");
  EXPECT_TRUE(stream->guard->taken.load());
  EXPECT_EQ(stream->guard->pending.load(), 0u);
  EXPECT_EQ(stream->timeout_ms, 18000u);
  EXPECT_TRUE(factory.config(0).offerer);
  EXPECT_EQ(factory.config(0).max_binding_requests, 0u);
  auto json = parse_webrtc_endpoint(*stream->local_endpoint);
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with(R"({"ice_policy":"all","sdp":)")) << *json;
  auto entry = registered("offer:sha-256 LOCAL:1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer_connection, stream->peer_connection);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Start webrtc with local key: sha-256 "
                              "LOCAL:1"),
            1u);
}

TEST_F(WebRtcSetupTest, BareSchemeStillOffersButChecksLikeAnAnswer) {
  auto stream = handoff("webrtc://", true);
  ASSERT_TRUE(stream) << stream.error().message();
  EXPECT_TRUE(stream->offerer);
  EXPECT_EQ(factory.config(0).max_binding_requests, kAnswerMaxBindingRequests);
  EXPECT_TRUE(factory.config(0).relay_only);
  // Relay-only: no "all" policy in the endpoint.
  EXPECT_TRUE(parse_webrtc_endpoint(*stream->local_endpoint)->starts_with(R"({"sdp":)"));
}

TEST_F(WebRtcSetupTest, OfferIsAnsweredOnceAndARepeatReusesThePeer) {
  const auto offer = offer_endpoint("sha-256 OFFER:A1");
  auto first = handoff(offer);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->offerer);
  EXPECT_EQ(first->session_key, "sha-256 OFFER:A1");
  EXPECT_EQ(first->max_message_size->load(), kWebRtcHandshakeMaxMessage);
  EXPECT_FALSE(factory.config(0).offerer);
  EXPECT_EQ(factory.config(0).max_binding_requests, kAnswerMaxBindingRequests);
  ASSERT_TRUE(registered("answer:sha-256 OFFER:A1"));

  auto second = handoff(offer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->peer_connection, first->peer_connection);
  EXPECT_EQ(factory.count(), 1u);
  EXPECT_EQ(first->guard->pending.load(), 0u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Start webrtc with cached peer"), 1u);

  // Not reused while disconnected; again once connected.
  factory.peer(0)->report_state(PeerConnectionState::kDisconnected);
  auto third = handoff(offer);
  ASSERT_TRUE(third);
  EXPECT_NE(third->peer_connection, first->peer_connection);
  EXPECT_EQ(registered("answer:sha-256 OFFER:A1")->peer_connection, third->peer_connection);
}

TEST_F(WebRtcSetupTest, ARepeatWithTheOtherRelayChoiceBuildsANewPeer) {
  const auto offer = offer_endpoint("sha-256 OFFER:B2");
  auto first = handoff(offer, false);
  ASSERT_TRUE(first);
  auto second = handoff(offer, true);
  ASSERT_TRUE(second);
  EXPECT_NE(second->peer_connection, first->peer_connection);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Ignoring cached webrtc peer (relay_only false, wanted true)"),
            1u);
  EXPECT_EQ(registered("answer:sha-256 OFFER:B2")->peer_connection, second->peer_connection);
  EXPECT_TRUE(registered("answer:sha-256 OFFER:B2")->relay_only);
}

TEST_F(WebRtcSetupTest, BadRemoteEndpointsFailBeforeAnyPeerIsMade) {
  const std::string no_fingerprint = *build_webrtc_endpoint(
      SessionDescription{SdpType::kOffer, "v=0\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\n"}, false);
  struct Case {
    std::string endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"http://x", kInvalidEndpoint},
      {"webrtc:/", kInvalidEndpoint},
      {"webrtc://@@@@", kBadEndpointBase64},
      {"webrtc://eyI=", ""},  // "{\"": the JSON reader's own text
      {"webrtc://" + std::string("/w=="), kEndpointNotUtf8},
      {no_fingerprint, "SDP fingerprint attribute not found"},
  };
  for (const auto& c : cases) {
    auto stream = handoff(c.endpoint);
    ASSERT_FALSE(stream) << c.endpoint;
    if (!c.error.empty()) {
      EXPECT_EQ(stream.error().message(), c.error) << c.endpoint;
    }
  }
  EXPECT_EQ(factory.count(), 0u);

  factory.refuse = "the stack refused the configuration";
  auto refused = handoff("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the stack refused the configuration");

  // A set-up task that ends by an exception is a failed task; the runtime serves the next one.
  factory.refuse.clear();
  factory.raise = "the stack threw";
  auto thrown = handoff("");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "WebRTC setup task failed: the stack threw");
  factory.raise.clear();
  EXPECT_TRUE(handoff(""));
}

TEST_F(WebRtcSetupTest, LongEndpointIsWarnedAboutAndCongestionControlFollowsTheOption) {
  factory.padding = 1200;
  ASSERT_TRUE(handoff(""));
  const auto text = LogCapture::get().text();
  EXPECT_EQ(LogCapture::count(text, "over the 1024 byte UDP budget"), 1u) << text;
  factory.padding = 0;
  for (const auto& [value, off] : std::vector<std::pair<std::string, bool>>{
           {"Y", false}, {"y", true}, {"yes", true}, {"N", true}, {"", true}}) {
    factory.options["allow-webrtc-congestion-control"] = value;
    ASSERT_TRUE(handoff(""));
    EXPECT_EQ(sctp_congestion_control_off(), off) << value;
  }
  LogCapture::get().clear();
  ASSERT_TRUE(handoff(""));
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "UDP budget"), 0u);
}

TEST_F(WebRtcSetupTest, IceServersReachThePeerSplitIntoStunAndTurn) {
  factory.options["ice-servers"] = "stun:stun.test:3479, turn://u%40x:p%3Ay@turn.test:3478";
  ASSERT_TRUE(handoff(""));
  const auto config = factory.config(0);
  EXPECT_EQ(config.stun_urls, std::vector<std::string>{"stun:stun.test:3479"});
  ASSERT_EQ(config.turn_servers.size(), 1u);
  EXPECT_EQ(config.turn_servers[0].url, "turn:turn.test:3478");
  EXPECT_EQ(config.turn_servers[0].username, "u@x");
  EXPECT_EQ(config.turn_servers[0].credential, "p:y");
}

TEST_F(WebRtcSetupTest, ResultNobodyTakesIsClosedUnlessAnotherIsPendingOrTaken) {
  {
    // Dropped unclaimed, alone: closed, and the entry is never handed out again.
    const auto offer = offer_endpoint("sha-256 OFFER:C3");
    auto holder = setup_only(offer);
    holder = HandoffHolder();
    ASSERT_TRUE(factory.peer(0)->wait_closed(std::chrono::seconds(60)));
    auto again = handoff(offer);
    ASSERT_TRUE(again);
    EXPECT_EQ(factory.count(), 2u);
  }
  {
    // Dropped while a second result for the same offer is pending: left open; then taken.
    const auto offer = offer_endpoint("sha-256 OFFER:D4");
    auto first = setup_only(offer);
    auto second = setup_only(offer);
    const auto peer = factory.peer(factory.count() - 1);
    first = HandoffHolder();
    auto stream = second.take();
    ASSERT_TRUE(stream);
    stream->guard->taken.store(true);
    stream->guard->pending.fetch_sub(1);
    EXPECT_FALSE(peer->wait_closed(milliseconds(200)));
    // Taken once: a later unclaimed result is no reason to close it.
    auto third = setup_only(offer);
    third = HandoffHolder();
    EXPECT_FALSE(peer->wait_closed(milliseconds(200)));
    EXPECT_FALSE(stream->guard->abandoned.load());
  }
}

// Many hand-overs of one offer at once on several threads, one of each round given up while it
// waits: every taker gets the one registered peer, which stays open; the others are closed.
TEST_F(WebRtcSetupTest, ConcurrentHandOversOfOneOfferShareOnePeer) {
  constexpr int kRounds = 750;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    const auto offer = offer_endpoint(fmt::format("sha-256 RACE:{}", round));
    const std::size_t first_peer = factory.count();
    std::vector<std::optional<WebRtcStream>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        if (t == kThreads - 1) {
          // Given up at once: the set-up runs on and its result is dropped unclaimed.
          auto abandoned =
              block_on(runtime::timeout_future(0, webrtc_setup_handoff(offer, 18000, false)));
          if (abandoned) taken[t] = std::move(*abandoned);
          return;
        }
        auto stream = block_on(webrtc_setup_handoff(offer, 18000, false));
        ASSERT_TRUE(stream) << stream.error().message();
        taken[t] = std::move(*stream);
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(taken[0]);
    const auto kept = taken[0]->peer_connection;
    for (const auto& stream : taken) {
      if (stream) {
        EXPECT_EQ(stream->peer_connection, kept) << round;
      }
    }
    EXPECT_EQ(registered("answer:" + taken[0]->session_key)->peer_connection, kept);
    // Every other peer of the round was superseded and closed; the kept one stays open.
    ASSERT_TRUE(test_support::wait_until([&] { return taken[0]->guard->pending.load() == 0; },
                                         std::chrono::minutes(1)))
        << round;
    for (std::size_t i = first_peer; i < factory.count(); ++i) {
      auto peer = factory.peer(i);
      if (peer == kept) continue;
      EXPECT_TRUE(peer->wait_closed(std::chrono::seconds(60))) << round;
    }
    EXPECT_FALSE(taken[0]->guard->abandoned.load()) << round;
    EXPECT_EQ(std::static_pointer_cast<FakeWebRtcPeer>(kept)->closes(), 0) << round;
  }
}

}  // namespace
}  // namespace vqz_common::webrtc
