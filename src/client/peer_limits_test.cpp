// The frame bounds of the controlling side on the one transport the session-loop tests do not
// run on: an offering WebRTC stream, whose own limit is the largest message of all.

#include "src/client/peer_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/fragments.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"

namespace libquorvane::client {
namespace {

namespace wr = vqz_common::webrtc;

// An offering stream whose channel is open, as the connect hands it to the session loop, and the
// fake stack under it, through which the test plays the peer.
struct OfferingStream {
  std::shared_ptr<wr::FakeWebRtcPeer> peer = std::make_shared<wr::FakeWebRtcPeer>();
  wr::WebRtcStream stream;
  vqz_common::transport::FramedStream framed;
  OfferingStream() {
    auto gate = std::make_shared<wr::ConnectionGate>();
    gate->open();
    stream = wr::make_webrtc_stream(peer, gate, {}, std::make_shared<std::atomic<bool>>(false),
                                    "AB:CD", "webrtc://", 0, false, true);
    framed = wr::make_webrtc_framed_stream(stream);
  }
  // One message of `size` bytes from the peer, in the fragments its writer would make.
  void peer_sends(std::size_t size) {
    const std::vector<std::uint8_t> message(size, 0x5a);
    for (std::size_t i = 0; i < wr::fragment_count(size); ++i) {
      peer->inject(wr::make_fragment(message, i));
    }
  }
};

// Before the login a WebRTC peer is held to the same 128 KiB as a TCP or WebSocket peer, and
// after it to the same 64 MiB: fragments that go on past the bound are refused instead of being
// joined up to the data channel's own 1 GiB.
TEST(PeerFrameLimits, AnOfferingWebRtcStreamIsBoundedBeforeAndAfterTheLogin) {
  OfferingStream s;
  limit_frames_before_login(s.framed);
  EXPECT_EQ(s.stream.max_message_size->load(), kPeerFrameBeforeLogin);
  s.peer_sends(kPeerFrameBeforeLogin);
  auto at_limit = vqz_common::runtime::block_on(s.framed.next());
  ASSERT_TRUE(at_limit && *at_limit);
  EXPECT_EQ((*at_limit)->size(), kPeerFrameBeforeLogin);
  s.peer_sends(kPeerFrameBeforeLogin + 1);
  auto over = vqz_common::runtime::block_on(s.framed.next());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), wr::kReassembledTooLarge);

  OfferingStream after;
  limit_frames_before_login(after.framed);
  lift_frame_limit(after.framed);
  EXPECT_EQ(after.stream.max_message_size->load(), kPeerFrameAfterLogin);
  after.peer_sends(kPeerFrameBeforeLogin + 1);
  auto larger = vqz_common::runtime::block_on(after.framed.next());
  ASSERT_TRUE(larger && *larger);
  EXPECT_EQ((*larger)->size(), kPeerFrameBeforeLogin + 1);
}

}  // namespace
}  // namespace libquorvane::client
