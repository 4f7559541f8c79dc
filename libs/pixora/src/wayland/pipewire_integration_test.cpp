// ctest-label: integration
// Real PipeWire frames through pipewiresrc, alone and behind the mock portal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "libs/pixora/src/common/capturer.h"
#include "libs/pixora/src/wayland/pipewire.h"
#include "libs/pixora/src/wayland/portal_test_support.h"
#include "libs/pixora/src/wayland/wayland_source.h"
#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"
#include "tests/support/pipewire_fixture.h"

// glib's own start-up allocation, made while the library loads and unreachable to the leak check
// once the GStreamer registry has loaded its plugins; not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace pixora::wayland {
namespace {

using test_support::PipewireFixture;

using portal_test::MemoryOptions;

class PipewireIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pw = PipewireFixture::start();
    if (!pw && pw.error().kind() == base::ErrorKind::kNotFound)
      GTEST_SKIP() << pw.error().message();
    ASSERT_TRUE(pw) << pw.error().message();
    pw_ = std::move(*pw);
    ASSERT_TRUE(gstreamer_init());
    // pipewiresrc reads its runtime folder from the environment when it loads.
    for (const auto& [k, v] : pw_->env()) setenv(k.c_str(), v.c_str(), 1);
  }

  PipewireCapturable capturable_for(std::uint32_t node) {
    auto fd = pw_->connect();
    EXPECT_TRUE(fd);
    PipewireCapturable c;
    c.path = node;
    c.fd = UniqueFd(*fd);
    return c;
  }

  // Pulls until an image comes (the stream needs a moment to negotiate).
  static PipewireImage first_image(PipewireFrameSource& source) {
    for (int i = 0; i < 50; ++i) {
      auto pixels = source.pull(200);
      if (!pixels) {
        ADD_FAILURE() << pixels.error().message();
        return {};
      }
      if (auto* image = std::get_if<PipewireImage>(&*pixels)) return *image;
    }
    ADD_FAILURE() << "no image within 10 s";
    return {};
  }

  std::unique_ptr<PipewireFixture> pw_;
};

TEST_F(PipewireIntegrationTest, FramesThroughPipewiresrc) {
  auto producer = pw_->start_producer(320, 240, "BGRx", "blue");
  ASSERT_TRUE(producer) << producer.error().message();
  int slept = 0;
  PipelineDeps deps;
  deps.server_running = [] { return true; };
  deps.sleep = [&](std::chrono::milliseconds d) { slept += static_cast<int>(d.count()); };
  auto source = pipewire_pipeline_new(capturable_for((*producer)->node_id), deps);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(slept, 150);
  const auto image = first_image(**source);
  EXPECT_EQ(image.layout, PixelLayout::kBGRx);
  EXPECT_EQ(image.width, 320u);
  EXPECT_EQ(image.height, 240u);
  ASSERT_EQ(image.data.size(), 320u * 240 * 4);
  // Blue, first in each pixel of BGRx, everywhere.
  for (std::size_t at : {std::size_t{0}, image.data.size() / 2, image.data.size() - 4}) {
    EXPECT_EQ(image.data[at], 255) << at;
    EXPECT_EQ(image.data[at + 1], 0) << at;
    EXPECT_EQ(image.data[at + 2], 0) << at;
  }
  // A still picture: later pulls bring nothing new.
  bool unchanged = false;
  for (int i = 0; i < 10 && !unchanged; ++i) {
    auto pixels = (*source)->pull(200);
    ASSERT_TRUE(pixels) << pixels.error().message();
    unchanged = std::holds_alternative<NoNewImage>(*pixels);
  }
  EXPECT_TRUE(unchanged);
  source->reset();
}

TEST_F(PipewireIntegrationTest, StreamWithoutImagesFailsAfterFiveSeconds) {
  // The producer goes away after the first image: no image comes any more.
  auto producer = pw_->start_producer(64, 64, "BGRx", "blue");
  ASSERT_TRUE(producer) << producer.error().message();
  base::FakeClock clock;
  PipelineDeps deps;
  deps.clock = &clock;
  auto source = pipewire_pipeline_new(capturable_for((*producer)->node_id), deps);
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(first_image(**source).width, 64u);
  (*producer)->process.stop();
  auto pixels = (*source)->pull(100);
  ASSERT_TRUE(pixels);
  EXPECT_TRUE(std::holds_alternative<NoNewImage>(*pixels));
  clock.advance(std::chrono::seconds(5));
  pixels = (*source)->pull(100);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error().message(),
            "The screen stream delivered no image for 5 seconds, restarting the capture");
}

TEST_F(PipewireIntegrationTest, PortalSessionToCapturer) {
  auto producer = pw_->start_producer(640, 360, "RGBx", "blue");
  ASSERT_TRUE(producer) << producer.error().message();
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  ASSERT_TRUE(bus);
  test_support::MockPortalScript script;
  script.pipewire_socket = pw_->socket().string();
  // The portal reports the logical size; the stream's caps give the physical one.
  script.start_results = "{'streams': <[(uint32 " + std::to_string((*producer)->node_id) +
                         ", {'size': <(320, 180)>, 'source_type': <uint32 1>})]>}";
  auto portal = test_support::MockPortal::start((*bus)->address(), script);
  ASSERT_TRUE(portal) << portal.error().message();

  MemoryOptions options;
  PortalEnv env;
  env.options = &options;
  env.server_running = [] { return true; };
  env.bus_address = (*bus)->address();
  // The source only forgets the output list here; nothing reads it.
  WaylandDisplayCache outputs{DisplaySources{}};
  PipewirePortalSource source(env, PipelineDeps{}, outputs);
  auto record = source.request_session();
  ASSERT_TRUE(record) << record.error().message();
  auto targets = source.capturables(**record);
  ASSERT_TRUE(targets) << targets.error().message();
  ASSERT_EQ(targets->size(), 1u);
  const auto& target = (*targets)[0];
  EXPECT_EQ(target->width(), 640u);
  EXPECT_EQ(target->height(), 360u);
  EXPECT_EQ(target->logical_width(), 320u);
  EXPECT_EQ(common::display_scale(common::Display(target)), 2.0);
  auto holder = std::dynamic_pointer_cast<PortalSessionHolder>(*record);
  EXPECT_EQ(holder->probed_size(), (std::pair<std::size_t, std::size_t>(640, 360)));

  auto capturer = common::capturer_new(common::Display(target));
  ASSERT_TRUE(capturer) << capturer.error().message();
  std::optional<common::Frame> frame;
  for (int i = 0; i < 50 && !frame; ++i) {
    auto f = (*capturer)->frame(std::chrono::milliseconds(200));
    if (f) {
      frame = *f;
    } else {
      ASSERT_TRUE(common::is_would_block(f.error())) << f.error().message();
    }
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixfmt, common::Pixfmt::kRGBA);
  EXPECT_EQ(frame->width, 640u);
  EXPECT_EQ(frame->height, 360u);
  EXPECT_EQ(frame->stride, (std::vector<std::size_t>{640 * 4}));
  auto again = (*capturer)->frame(std::chrono::milliseconds(300));
  ASSERT_FALSE(again);
  EXPECT_TRUE(common::is_would_block(again.error()));
  capturer->reset();
}

TEST_F(PipewireIntegrationTest, StaleInheritedSessionRenewedOnce) {
  auto producer = pw_->start_producer(320, 240, "BGRx", "blue");
  ASSERT_TRUE(producer) << producer.error().message();
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  ASSERT_TRUE(bus);
  test_support::MockPortalScript script;
  script.pipewire_socket = pw_->socket().string();
  script.start_results = "{'streams': <[(uint32 " + std::to_string((*producer)->node_id) +
                         ", {'size': <(320, 240)>})]>}";
  auto portal = test_support::MockPortal::start((*bus)->address(), script);
  ASSERT_TRUE(portal) << portal.error().message();

  // The session an earlier connection left behind: its PipeWire remote is gone.
  common::RdpSessionInfo info;
  {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    PortalSession stale;
    stale.streams = {{(*producer)->node_id, 1, 0, 0, 320, 240}};
    stale.pipewire_fd = UniqueFd(fds[0]);
    info.session = std::make_shared<PortalSessionHolder>(std::move(stale));
  }
  MemoryOptions options;
  PortalEnv env;
  env.options = &options;
  env.server_running = [] { return true; };
  env.bus_address = (*bus)->address();
  // The source only forgets the output list here; nothing reads it.
  WaylandDisplayCache outputs{DisplaySources{}};
  PipewirePortalSource source(env, PipelineDeps{}, outputs);
  const auto start = std::chrono::steady_clock::now();
  auto displays = common::wayland_display_list(info, source);
  ASSERT_TRUE(displays) << displays.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_TRUE(info.session_renewed);
  EXPECT_EQ((*portal)->methods(), (std::vector<std::string>{"CreateSession", "SelectSources",
                                                            "Start", "OpenPipeWireRemote"}));
  // The new session's stream delivers.
  auto capturer = common::capturer_new((*displays)[0]);
  ASSERT_TRUE(capturer) << capturer.error().message();
}

TEST(WaylandCapturerTest, TimeoutInWholeMilliseconds) {
  using namespace std::chrono;
  EXPECT_EQ(WaylandScreenCapturer::timeout_ms(milliseconds(1500)), 1500u);
  EXPECT_EQ(WaylandScreenCapturer::timeout_ms(nanoseconds(999'999)), 0u);
  EXPECT_EQ(WaylandScreenCapturer::timeout_ms(seconds(2) + nanoseconds(3'999'999)), 2003u);
  EXPECT_EQ(WaylandScreenCapturer::timeout_ms(nanoseconds(-5)), 0u);
}

}  // namespace
}  // namespace pixora::wayland
