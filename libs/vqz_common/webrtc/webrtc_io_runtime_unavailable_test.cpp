#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_setup.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"

namespace vqz_common::webrtc {
namespace {

// The runtime is built once per process, so its failure gets a test program of its own.
TEST(WebRtcIoRuntimeUnavailableTest, FailedBuildIsKeptAndClosesNothing) {
  log::LogCapture::get().clear();
  testing::fail_webrtc_io_runtime_build("thread start refused");
  EXPECT_FALSE(webrtc_io_executor());
  // Not tried again.
  testing::fail_webrtc_io_runtime_build("");
  EXPECT_FALSE(webrtc_io_executor());

  auto peer = std::make_shared<FakeWebRtcPeer>();
  spawn_peer_close(peer);
  EXPECT_FALSE(peer->wait_closed(std::chrono::milliseconds(200)));
  EXPECT_EQ(peer.use_count(), 1);

  // Every set-up fails the same way, and the build is neither tried nor logged again.
  for (int i = 0; i < 3; ++i) {
    auto stream = runtime::block_on(webrtc_setup_handoff("", 18000, false));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), kRuntimeUnavailable);
  }
  EXPECT_EQ(log::LogCapture::count(log::LogCapture::get().text(),
                                   "failed to build the WebRTC I/O runtime: thread start refused"),
            1u);

  // A cut-off send's permit comes back at once, nothing closed.
  auto gate = std::make_shared<runtime::FifoSemaphore>(1);
  ASSERT_TRUE(gate->try_acquire());
  schedule_permit_close(peer, gate, 1);
  EXPECT_EQ(gate->available(), 1u);

  // A result nobody took is dropped without a close.
  {
    WebRtcStream stream =
        make_webrtc_stream(peer, std::make_shared<ConnectionGate>(), {},
                           std::make_shared<std::atomic<bool>>(false), "k", "", 0, false, true);
    stream.guard->pending.store(1);
    HandoffHolder holder(std::move(stream));
  }
  EXPECT_FALSE(peer->wait_closed(std::chrono::milliseconds(200)));
  EXPECT_EQ(peer.use_count(), 1);

  // And a dropped session stream starts no close.
  {
    auto framed = make_webrtc_framed_stream(
        make_webrtc_stream(peer, std::make_shared<ConnectionGate>(), {},
                           std::make_shared<std::atomic<bool>>(false), "k", "", 0, false, true));
  }
  EXPECT_FALSE(peer->wait_closed(std::chrono::milliseconds(200)));
  EXPECT_EQ(peer.use_count(), 1);
}

}  // namespace
}  // namespace vqz_common::webrtc
