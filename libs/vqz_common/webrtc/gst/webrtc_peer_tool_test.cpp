// ctest-label: integration
// tools/webrtc-peer as another process against a stream of ours in this test's namespace, in both
// roles: its signalling lines carried across, frames echoed (it answers) or counted (it offers),
// and its end once our side closes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/endpoint.h"
#include "libs/vqz_common/webrtc/gst/gst_webrtc_peer.h"
#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"
#include "libs/vqz_common/webrtc/gst/webrtc_peer_tool_test_support.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"

namespace vqz_common::webrtc {
namespace {

using base::proto::Bytes;
using runtime::block_on;

Bytes pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return Bytes::from_vector(std::move(bytes));
}

std::string description_sdp(const std::string& endpoint) {
  auto json = parse_webrtc_endpoint(endpoint);
  if (!json) return "";
  auto description = parse_session_description(*json);
  return description ? description->sdp : "";
}

// GetParam(): whether the tool offers (and sinks); else it answers and echoes.
class WebRtcPeerToolTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!network_ready()) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
    ASSERT_TRUE(webrtc_io_executor());
    set_test_setup_environment();
  }
};

TEST_P(WebRtcPeerToolTest, SignalsOnItsStandardStreamsAndEchoesOrCountsFrames) {
  const bool tool_offers = GetParam();
  WebRtcPeerTool tool(PELVANTOR_WEBRTC_PEER_PATH,
                      {tool_offers ? "--offer" : "--answer", tool_offers ? "--sink" : "--echo",
                       std::string("--ice-servers=") + kTestIceServers});
  ASSERT_TRUE(tool.started());

  std::optional<WebRtcStream> stream;
  if (tool_offers) {
    auto line = tool.read_line();
    ASSERT_TRUE(line && line->first == "endpoint");
    auto answer = block_on(webrtc_setup_handoff(line->second, 18000, false));
    ASSERT_TRUE(answer) << answer.error().message();
    stream = *answer;
    tool.write_line("endpoint", *stream->local_endpoint);
  } else {
    auto offer = block_on(webrtc_setup_handoff("", 18000, false));
    ASSERT_TRUE(offer) << offer.error().message();
    stream = *offer;
    tool.write_line("endpoint", *stream->local_endpoint);
    auto line = tool.read_line();
    ASSERT_TRUE(line && line->first == "endpoint");
    ASSERT_TRUE(
        block_on(stream->peer_connection->set_remote_answer(description_sdp(line->second))));
  }

  WebRtcPeerToolSignalling signalling(tool, *stream);

  auto connected = block_on(wait_webrtc_connected(*stream, 60000));
  ASSERT_TRUE(connected) << connected.error().message();
  set_webrtc_max_message_size(*stream, kMaxWebRtcMessage);

  std::size_t bytes = 0;
  const std::vector<std::size_t> sizes{0, 1, 60'000, 60'001, std::size_t{8} << 20};
  for (const std::size_t size : sizes) {
    const Bytes sent = pattern(size);
    bytes += size;
    ASSERT_TRUE(block_on(webrtc_send(*stream, sent))) << size;
    if (tool_offers) continue;
    auto echoed = block_on(read_webrtc_message(*stream));
    ASSERT_TRUE(echoed && *echoed) << size;
    EXPECT_TRUE(**echoed == sent) << size;
  }
  // A sink answers nothing: one echo-free round trip is not to be had, so the count it reports
  // at its end is what shows the frames arrived whole.
  if (tool_offers) {
    // Give the last frame its way before the close: the close would cut what is still queued.
    while (stream->peer_connection->buffered_amount() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto status = signalling.finish();
  const auto& after = signalling.lines();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after.front().first, "connected");
  EXPECT_EQ(after.front().second, stream->session_key);
  EXPECT_EQ(after.back().first, "ended");
  EXPECT_EQ(after.back().second, std::to_string(sizes.size()) + " " + std::to_string(bytes));
}

INSTANTIATE_TEST_SUITE_P(BothRoles, WebRtcPeerToolTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "ToolOffersAndSinks" : "ToolAnswersAndEchoes";
                         });

}  // namespace
}  // namespace vqz_common::webrtc
