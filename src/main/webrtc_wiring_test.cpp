// ctest-label: integration
// The program's connector with its WebRTC transport: a "webrtc://" target is another peer's
// offer, which the connector answers with a peer connection of the GStreamer stack (its options
// from the configuration store) and hands over as a framed stream. tools/webrtc-peer makes the
// offer and echoes, in this test's network namespace (libnice ignores loopback).
#include "src/main/webrtc_wiring.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/webrtc/fragments.h"
#include "libs/vqz_common/webrtc/gst/test_network_test_support.h"
#include "libs/vqz_common/webrtc/gst/webrtc_peer_tool_test_support.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_stream.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"
#include "tests/support/temp_home.h"

namespace {

namespace transport = vqz_common::transport;
namespace wr = vqz_common::webrtc;
using base::proto::Bytes;
using vqz_common::runtime::block_on;

Bytes pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return Bytes::from_vector(std::move(bytes));
}

TEST(WebRtcWiringTest, AWebRtcTargetThroughTheConnectorAnswersTheOfferAndCarriesFrames) {
  if (!wr::network_ready())
    GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  test_support::TempHome home;
  vqz_common::config::set_option("ice-servers", wr::kTestIceServers);
  quorvane::install_webrtc_setup_environment();
  const transport::Connector connector(
      transport::ConnectTransports{.webrtc = &quorvane::webrtc_connect});

  wr::WebRtcPeerTool tool(
      PELVANTOR_WEBRTC_PEER_PATH,
      {"--offer", "--echo", std::string("--ice-servers=") + wr::kTestIceServers});
  ASSERT_TRUE(tool.started());
  auto offer = tool.read_line();
  ASSERT_TRUE(offer && offer->first == "endpoint");
  ASSERT_TRUE(offer->second.starts_with("webrtc://"));

  auto connected = block_on(connector.connect_tcp(offer->second, 18000));
  ASSERT_TRUE(connected && *connected) << (connected ? "" : connected.error().message());
  transport::FramedStream stream = std::move(*connected);
  EXPECT_EQ(stream.kind(), transport::TransportKind::kWebRtc);
  auto* webrtc = dynamic_cast<wr::WebRtcTransport*>(&stream.transport());
  ASSERT_NE(webrtc, nullptr);
  ASSERT_TRUE(webrtc->stream().local_endpoint);
  tool.write_line("endpoint", *webrtc->stream().local_endpoint);
  wr::WebRtcPeerToolSignalling signalling(tool, webrtc->stream());

  auto open = block_on(wr::wait_webrtc_connected(webrtc->stream(), 60000));
  ASSERT_TRUE(open) << open.error().message();
  // The answering stream takes handshake-sized messages until it is raised, as after a login.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{60'000},
                                 std::size_t{60'001}, std::size_t{8} << 20}) {
    if (size > 131072) webrtc->set_max_message_size(wr::kMaxWebRtcMessage);
    const Bytes sent = pattern(size);
    auto written = block_on(stream.send(std::span<const std::uint8_t>(sent.data(), sent.size())));
    ASSERT_TRUE(written) << size << ": " << written.error().message();
    auto echoed = block_on(stream.next());
    ASSERT_TRUE(echoed && *echoed) << size;
    EXPECT_TRUE(**echoed == sent) << size;
  }
  stream.close();
  auto status = signalling.finish();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_FALSE(signalling.lines().empty());
  EXPECT_EQ(signalling.lines().front().first, "connected");
  EXPECT_EQ(signalling.lines().back().first, "ended");
}

}  // namespace
