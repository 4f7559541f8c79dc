// ctest-label: integration
// The WebRTC stream over two real webrtcbin peers of ours, set up and handed over as the program
// does, meeting on the veth pair of the test namespace: frames both ways, the fingerprint the key
// exchange binds to, the path's label, and a close that ends the other side's reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/candidate.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"

namespace vqz_common::webrtc {
namespace {

using base::proto::Bytes;
using runtime::block_on;

// Carries one side's local candidates to the other peer until gathering ends.
std::thread forward_candidates(const WebRtcStream& from, std::shared_ptr<WebRtcPeer> to) {
  return std::thread([from, to] {
    for (;;) {
      auto text = block_on(next_local_candidate(from));
      if (!text || !*text) return;
      auto candidate = read_remote_candidate(**text);
      if (!candidate || !*candidate || !(*candidate)->attribute) continue;
      auto added = to->add_remote_candidate(IceCandidate{
          (*candidate)->init.candidate, (*candidate)->init.sdp_mline_index.value_or(0)});
      EXPECT_TRUE(added) << added.error().message();
    }
  });
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return Bytes::from_vector(std::move(bytes));
}

// An offering and an answering stream set up as the program does, their answer and candidates
// carried across, both open.
struct Connected {
  std::optional<WebRtcStream> offer;
  std::optional<WebRtcStream> answer;
  std::vector<std::thread> forwarders;
  ~Connected() {
    if (offer) spawn_peer_close(offer->peer_connection);
    if (answer) spawn_peer_close(answer->peer_connection);
    for (auto& thread : forwarders) thread.join();
  }
};

void connect(Connected& out) {
  set_test_setup_environment();
  auto offer = block_on(webrtc_setup_handoff("", 18000, false));
  ASSERT_TRUE(offer) << offer.error().message();
  out.offer = *offer;
  auto answer = block_on(webrtc_setup_handoff(*offer->local_endpoint, 18000, false));
  ASSERT_TRUE(answer) << answer.error().message();
  out.answer = *answer;
  EXPECT_FALSE(answer->offerer);

  auto json = parse_webrtc_endpoint(*answer->local_endpoint);
  ASSERT_TRUE(json);
  auto description = parse_session_description(*json);
  ASSERT_TRUE(description);
  ASSERT_TRUE(block_on(offer->peer_connection->set_remote_answer(description->sdp)));
  out.forwarders.push_back(forward_candidates(*offer, answer->peer_connection));
  out.forwarders.push_back(forward_candidates(*answer, offer->peer_connection));
  ASSERT_TRUE(block_on(wait_webrtc_connected(*offer, 60000)));
  ASSERT_TRUE(block_on(wait_webrtc_connected(*answer, 60000)));
}

TEST(WebRtcStreamGstTest, FramesCrossBothWaysAndACloseEndsThePeersReads) {
  if (!network_ready()) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  Connected connected;
  ASSERT_NO_FATAL_FAILURE(connect(connected));
  auto& offer = connected.offer;
  auto& answer = connected.answer;

  // What a login does for the answering side.
  set_webrtc_max_message_size(*answer, kMaxWebRtcMessage);

  // The fingerprint each side binds to is the one the other side checked.
  EXPECT_EQ(block_on(local_dtls_fingerprint(*offer))->value_or(""), answer->session_key);
  EXPECT_EQ(offer->session_key, answer->session_key);
  EXPECT_NE(block_on(local_dtls_fingerprint(*answer))->value_or(""), answer->session_key);
  EXPECT_STREQ(webrtc_connection_label(*offer), "WebRTC");

  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{60'000},
                                 std::size_t{60'001}, std::size_t{8} << 20}) {
    for (const bool from_offer : {true, false}) {
      const WebRtcStream& from = from_offer ? *offer : *answer;
      const WebRtcStream& to = from_offer ? *answer : *offer;
      const Bytes payload = pattern(size, from_offer ? 1 : 2);
      std::optional<base::Result<std::optional<Bytes>>> got;
      std::thread reader([&] { got = block_on(read_webrtc_message(to)); });
      auto sent = block_on(webrtc_send(from, payload));
      reader.join();
      ASSERT_TRUE(sent) << size << ": " << sent.error().message();
      ASSERT_TRUE(*got) << size << ": " << got->error().message();
      ASSERT_TRUE(**got) << size;
      EXPECT_TRUE(***got == payload) << size;
    }
  }

  spawn_peer_close(offer->peer_connection);
  auto after = block_on(read_webrtc_message(*answer));
  EXPECT_TRUE(!after || !*after);
}

// A peer that sends much to an answering side that reads nothing, before login: the unread bytes
// stay within the bound and the channel ends with the error, once.
TEST(WebRtcStreamGstTest, StalledAnsweringReaderEndsTheChannelInsteadOfGrowing) {
  if (!network_ready()) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  Connected connected;
  ASSERT_NO_FATAL_FAILURE(connect(connected));
  log::LogCapture::get().clear();
  const Bytes chunk = pattern(8 << 20, 3);
  constexpr const char* kOverflow = "WebRTC receive queue over";
  int sent_chunks = 0;
  for (; sent_chunks < 32; ++sent_chunks) {
    if (log::LogCapture::count(log::LogCapture::get().text(), kOverflow) > 0) break;
    if (!block_on(webrtc_send(*connected.offer, chunk))) break;
  }
  EXPECT_EQ(
      log::LogCapture::count(log::LogCapture::get().text(),
                             fmt::format("{} {} bytes unread", kOverflow,
                                         receive_queue_limit_for(kWebRtcHandshakeMaxMessage))),
      1u)
      << sent_chunks << " chunks of 8 MiB sent";
  // What was queued before the end is at most the bound; the reader then ends.
  for (;;) {
    auto got = block_on(read_webrtc_message(*connected.answer));
    if (!got || !*got) break;
  }
}

}  // namespace
}  // namespace vqz_common::webrtc
