#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"

namespace vqz_common::webrtc {
namespace {

// The runtime is built once per process, so its failure gets a test program of its own.
TEST(WebRtcIoRuntimeUnavailableTest, FailedBuildIsKeptAndClosesNothing) {
  testing::fail_webrtc_io_runtime_build("thread start refused");
  EXPECT_FALSE(webrtc_io_executor());
  // Not tried again.
  testing::fail_webrtc_io_runtime_build("");
  EXPECT_FALSE(webrtc_io_executor());

  auto peer = std::make_shared<FakeWebRtcPeer>();
  spawn_peer_close(peer);
  EXPECT_FALSE(peer->wait_closed(std::chrono::milliseconds(200)));
  EXPECT_EQ(peer.use_count(), 1);
}

}  // namespace
}  // namespace vqz_common::webrtc
