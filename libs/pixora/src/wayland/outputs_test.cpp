// ctest-label: integration
#include "libs/pixora/src/wayland/outputs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/sway_headless.h"

namespace pixora::wayland {
namespace {

using vqz_common::log::LogCapture;

class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sway = test_support::SwayHeadless::start();
    if (!sway && test_support::headless_unavailable(sway.error()))
      GTEST_SKIP() << sway.error().message();
    ASSERT_TRUE(sway) << sway.error().message();
    sway_ = std::move(*sway);
    for (const auto& [k, v] : sway_->client_env()) setenv(k.c_str(), v.c_str(), 1);
  }
  void swaymsg(std::vector<std::string> args) {
    auto r = sway_->swaymsg(args);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::unique_ptr<test_support::SwayHeadless> sway_;
};

TEST_F(OutputsTest, OutputsWithPositionsScalesAndTransforms) {
  auto one = wayland_outputs_get();
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0],
            (WaylandDisplayInfo{"HEADLESS-1", 0, 0, 1920, 1080, std::pair{1920, 1080}, 60000, 0}));

  swaymsg({"create_output"});
  swaymsg({"output", "HEADLESS-2", "resolution", "1280x720", "position", "1920", "0", "scale", "2",
           "transform", "90"});
  swaymsg({"output", "HEADLESS-1", "position", "0", "100"});
  auto two = wayland_outputs_get();
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].y, 100);
  // Mode size in pixels, the logical size scaled and turned, the rotation in degrees as the
  // protocol counts it (counter-clockwise: sway's clockwise "90" is the protocol's 270).
  EXPECT_EQ((*two)[1], (WaylandDisplayInfo{"HEADLESS-2", 1920, 0, 1280, 720, std::pair{360, 640},
                                           60000, 270}));

  LogCapture::get().clear();
  swaymsg({"output", "HEADLESS-2", "transform", "flipped-180"});
  for (int i = 0; i < 2; ++i) {
    auto flipped = wayland_outputs_get();
    ASSERT_TRUE(flipped);
    EXPECT_EQ((*flipped)[1].transform, 180);
  }
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "an output reports a flipped transform"),
            1u);
}

TEST(OutputsNoCompositorTest, UnreachableCompositorIsAnError) {
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  setenv("WAYLAND_DISPLAY", "wayland-77", 1);
  auto outputs = wayland_outputs_get();
  ASSERT_FALSE(outputs);
  EXPECT_TRUE(outputs.error().message().starts_with("Failed to connect to the Wayland compositor"));
}

// A compositor on the other end of a socket pair that announces one output, answers the first
// round trip and hangs up when the client binds the output.
class HangingUpCompositor {
 public:
  HangingUpCompositor() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    client_ = fds[0];
    server_ = fds[1];
    thread_ = std::thread([this] { serve(); });
  }
  ~HangingUpCompositor() {
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) ::close(client_);
  }
  int client() const { return client_; }

 private:
  static void put(std::vector<std::uint8_t>& out, std::uint32_t v) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), b, b + 4);
  }
  static void message(std::vector<std::uint8_t>& out, std::uint32_t object, std::uint16_t opcode,
                      const std::vector<std::uint8_t>& args) {
    put(out, object);
    put(out, static_cast<std::uint32_t>((8 + args.size()) << 16) | opcode);
    out.insert(out.end(), args.begin(), args.end());
  }
  // Reads until at least `total` bytes have come or the client is gone.
  bool read_at_least(std::size_t total) {
    std::uint8_t buf[512];
    while (received_ < total) {
      const ssize_t n = ::read(server_, buf, sizeof buf);
      if (n <= 0) return false;
      received_ += static_cast<std::size_t>(n);
    }
    return true;
  }
  void serve() {
    // wl_display.get_registry(2) and wl_display.sync(3): 12 bytes each.
    if (read_at_least(24)) {
      std::vector<std::uint8_t> reply;
      std::vector<std::uint8_t> global;
      put(global, 1);  // name
      const std::string interface = "wl_output";
      put(global, static_cast<std::uint32_t>(interface.size() + 1));
      global.insert(global.end(), interface.begin(), interface.end());
      global.resize(global.size() + (4 - interface.size() % 4));  // NUL and padding
      put(global, 4);                                             // version
      message(reply, 2, 0, global);                               // wl_registry.global
      std::vector<std::uint8_t> serial;
      put(serial, 1);
      message(reply, 3, 0, serial);  // wl_callback.done
      std::vector<std::uint8_t> id;
      put(id, 3);
      message(reply, 1, 1, id);  // wl_display.delete_id
      if (::write(server_, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size())) {
        read_at_least(25);  // the bind of the output
      }
    }
    ::close(server_);
  }

  int client_ = -1;
  int server_ = -1;
  std::size_t received_ = 0;
  std::thread thread_;
};

TEST(OutputsNoCompositorTest, CompositorHangingUpMidQueryLeavesNothingBehind) {
  // The display service asks again after every failure: whatever a failed query bound must be
  // released, or each attempt keeps the proxies of the registry and of every output.
  HangingUpCompositor compositor;
  ASSERT_GE(compositor.client(), 0);
  setenv("WAYLAND_SOCKET", std::to_string(compositor.client()).c_str(), 1);
  auto outputs = wayland_outputs_get();
  unsetenv("WAYLAND_SOCKET");
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().message(), "Failed to query the Wayland outputs");
}

TEST(OutputsNoCompositorTest, TransformRotation) {
  const int expected[] = {0, 90, 180, 270, 0, 90, 180, 270};
  for (int t = 0; t < 8; ++t) EXPECT_EQ(transform_rotation(t), expected[t]) << t;
}

}  // namespace
}  // namespace pixora::wayland
