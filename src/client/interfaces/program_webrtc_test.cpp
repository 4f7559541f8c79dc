#include "src/client/interfaces/program_webrtc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/webrtc_fingerprint_source.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"

namespace libquorvane::client::interfaces {
namespace {

namespace wr = vqz_common::webrtc;
using vqz_common::runtime::block_on;

class ProgramWebRtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wr::WebRtcSetupEnvironment env;
    env.create_peer = [this](const wr::WebRtcPeerConfig&,
                             std::shared_ptr<wr::WebRtcPeerObserver> observer,
                             boost::asio::any_io_executor executor)
        -> base::Result<std::shared_ptr<wr::WebRtcPeer>> {
      // A fingerprint of its own per peer of the process: offers are registered under theirs,
      // and a second offer under a key still in use would be handed the first one's stream.
      static int made = 0;
      std::lock_guard lock(mutex_);
      char serial[8];
      std::snprintf(serial, sizeof serial, "%02X", static_cast<unsigned>(made++ & 0xFF));
      auto peer = std::make_shared<wr::FakeWebRtcPeer>(
          std::move(observer), executor,
          "v=0\r\ns=-\r\na=fingerprint:sha-256 0A:1B:" + std::string(serial) +
              "\r\nm=application 9 UDP/DTLS/SCTP x\r\n");
      peers_.push_back(peer);
      return peer;
    };
    env.get_option = [](std::string_view) { return std::string(); };
    wr::set_webrtc_setup_environment(std::move(env));
  }
  void TearDown() override { wr::set_webrtc_setup_environment({}); }

  std::shared_ptr<wr::FakeWebRtcPeer> last_peer() {
    std::lock_guard lock(mutex_);
    return peers_.back();
  }

  std::shared_ptr<WebRtc> port_ = make_program_webrtc();
  std::mutex mutex_;
  std::vector<std::shared_ptr<wr::FakeWebRtcPeer>> peers_;
};

// The offer is an endpoint string keyed by its own fingerprint; the peer's texts reach the peer
// connection parsed (bad ones refused); the connect hands out the channel labelled by its path
// with the fingerprint the key exchange binds to.
TEST_F(ProgramWebRtcTest, OfferThenConnectOverTheRelay) {
  auto offer = block_on(port_->setup(std::chrono::milliseconds(18000), true));
  ASSERT_TRUE(offer) << offer.error().message();
  EXPECT_TRUE((*offer)->sdp().starts_with("webrtc://"));
  EXPECT_FALSE((*offer)->session_key().empty());
  EXPECT_TRUE((*offer)->add_remote_candidate(""));
  EXPECT_FALSE((*offer)->add_remote_candidate("{\"candidate\":"));
  EXPECT_FALSE((*offer)->set_remote_answer("not an endpoint"));

  last_peer()->report_open();
  auto connected = block_on(port_->connect(std::move(*offer), std::chrono::milliseconds(18000)));
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->label, "WebRTC+Relay");
  EXPECT_EQ(connected->stream.kind(), vqz_common::transport::TransportKind::kWebRtc);
  auto* source =
      dynamic_cast<vqz_common::transport::WebRtcFingerprintSource*>(&connected->stream.transport());
  ASSERT_NE(source, nullptr);
  auto fingerprint = block_on(source->local_dtls_fingerprint());
  ASSERT_TRUE(fingerprint && *fingerprint);
  EXPECT_NE((*fingerprint)->find("0A:1B"), std::string::npos);
  EXPECT_TRUE(port_->add_candidate(connected->stream, ""));
}

// The offer hands out its gathered candidates once, ending with the gathering; its sink keeps
// feeding the peer connection after the offer went to connect.
TEST_F(ProgramWebRtcTest, LocalCandidatesTakenOnceAndRemoteOnesAfterTheConnect) {
  auto offer = block_on(port_->setup(std::chrono::milliseconds(18000), true));
  ASSERT_TRUE(offer) << offer.error().message();
  auto peer = last_peer();
  auto local = (*offer)->take_local_candidates();
  ASSERT_TRUE(local);
  EXPECT_FALSE((*offer)->take_local_candidates());
  peer->report_candidate("1 1 udp 5 10.77.0.2 50000 typ relay raddr 0.0.0.0 rport 0");
  peer->report_gathering_complete();
  std::vector<std::string> texts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!local.closed() && std::chrono::steady_clock::now() < deadline) {
    if (auto text = local.try_receive()) {
      texts.push_back(std::move(*text));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_TRUE(local.closed());
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0],
            R"({"candidate":"candidate:1 1 udp 5 10.77.0.2 50000 typ relay raddr 0.0.0.0 rport 0",)"
            R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");

  auto sink = (*offer)->remote_candidate_sink();
  ASSERT_TRUE(sink);
  peer->report_open();
  auto connected = block_on(port_->connect(std::move(*offer), std::chrono::milliseconds(18000)));
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_TRUE(sink(""));
  EXPECT_TRUE(sink(texts[0]));
  EXPECT_FALSE(sink("{\"candidate\":"));
}

TEST_F(ProgramWebRtcTest, ChannelThatNeverOpensTimesOutAndIsClosed) {
  auto offer = block_on(port_->setup(std::chrono::milliseconds(18000), false));
  ASSERT_TRUE(offer);
  auto peer = last_peer();
  auto connected = block_on(port_->connect(std::move(*offer), std::chrono::milliseconds(30)));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), wr::kWaitConnectedTimeout);
  EXPECT_TRUE(peer->wait_closed(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace libquorvane::client::interfaces
