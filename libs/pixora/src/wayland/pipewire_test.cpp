#include "libs/pixora/src/wayland/pipewire.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace pixora::wayland {
namespace {

using vqz_common::log::LogCapture;

// appsrc -> appsink: samples of our choosing reach the pull exactly as pushed.
class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gstreamer_init());
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "appsrc name=src format=time ! appsink name=sink sync=false max-buffers=1 drop=true",
        &error);
    ASSERT_TRUE(pipeline) << error->message;
    src_ = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    auto source = PipewireFrameSource::adopt(pipeline, sink, clock_);
    gst_object_unref(sink);
    ASSERT_TRUE(source);
    source_ = std::move(*source);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  void TearDown() override {
    source_.reset();
    if (src_) gst_object_unref(src_);
  }

  // Pushes one sample: `bytes` of the pattern `fill` (row-indexed when fill < 0) with caps.
  void push(const std::string& caps_text, std::vector<std::uint8_t> bytes,
            std::optional<std::array<guint, 4>> crop = std::nullopt) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
    gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
    if (crop) {
      GstVideoCropMeta* meta = gst_buffer_add_video_crop_meta(buffer);
      meta->x = (*crop)[0];
      meta->y = (*crop)[1];
      meta->width = (*crop)[2];
      meta->height = (*crop)[3];
    }
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    ASSERT_EQ(gst_app_src_push_sample(GST_APP_SRC(src_), sample), GST_FLOW_OK);
    gst_sample_unref(sample);
    gst_caps_unref(caps);
    gst_buffer_unref(buffer);
  }

  static std::vector<std::uint8_t> image(std::size_t w, std::size_t h, std::uint8_t salt) {
    std::vector<std::uint8_t> out(w * h * 4);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(i / (w * 4) + salt);
    return out;
  }

  PipewireImage expect_image(std::uint64_t timeout_ms = 2000) {
    auto pixels = source_->pull(timeout_ms);
    EXPECT_TRUE(pixels) << pixels.error().message();
    if (!pixels || !std::holds_alternative<PipewireImage>(*pixels)) {
      ADD_FAILURE() << "no image";
      return {};
    }
    return std::get<PipewireImage>(*pixels);
  }

  base::FakeClock clock_;
  GstElement* src_ = nullptr;
  std::unique_ptr<PipewireFrameSource> source_;
};

constexpr const char* kBgrx1080 = "video/x-raw,format=BGRx,width=1920,height=1080";

TEST_F(PullTest, FullImageThenUnchangedThenMismatchedSize) {
  const auto full = image(1920, 1080, 1);
  push(kBgrx1080, full);
  const auto first = expect_image();
  EXPECT_EQ(first.layout, PixelLayout::kBGRx);
  EXPECT_EQ(first.width, 1920u);
  EXPECT_EQ(first.height, 1080u);
  ASSERT_EQ(first.data.size(), 8'294'400u);
  EXPECT_TRUE(std::equal(first.data.begin(), first.data.end(), full.begin()));

  // The same bytes again: nothing new, the held image stays.
  push(kBgrx1080, full);
  auto again = source_->pull(2000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<NoNewImage>(*again));

  // A buffer of the wrong size: the held image is delivered again.
  push(kBgrx1080, std::vector<std::uint8_t>(1000, 7));
  const auto held = expect_image();
  EXPECT_EQ(held.width, 1920u);
  EXPECT_EQ(held.data.data(), first.data.data());
  EXPECT_TRUE(std::equal(held.data.begin(), held.data.end(), full.begin()));
}

TEST_F(PullTest, MismatchedSizeWithNothingHeld) {
  push(kBgrx1080, std::vector<std::uint8_t>(16, 0));
  auto pixels = source_->pull(2000);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error().message(), "No buffer available!");
}

TEST_F(PullTest, CropRectangles) {
  const auto full = image(64, 48, 0);
  // The full rectangle at the origin is no crop.
  push("video/x-raw,format=RGBx,width=64,height=48", full, std::array<guint, 4>{0, 0, 64, 48});
  auto whole = expect_image();
  EXPECT_EQ(whole.layout, PixelLayout::kRGBx);
  EXPECT_EQ(whole.height, 48u);

  auto shifted = image(64, 48, 100);
  push("video/x-raw,format=RGBx,width=64,height=48", shifted, std::array<guint, 4>{8, 10, 16, 20});
  const auto crop = expect_image();
  EXPECT_EQ(crop.width, 16u);
  EXPECT_EQ(crop.height, 20u);
  ASSERT_EQ(crop.data.size(), 16u * 20 * 4);
  for (std::size_t r = 0; r < 20; ++r) {
    EXPECT_EQ(crop.data[r * 64], static_cast<std::uint8_t>(10 + r + 100)) << r;
  }

  // Rectangles outside the image are refused and the source stays usable.
  const std::array<guint, 4> outside[] = {
      {60, 0, 8, 4}, {0, 40, 4, 9}, {0, 0, 0, 4}, {65, 0, 1, 1}, {1, 1, 0xffffffffu, 2}};
  std::uint8_t salt = 1;
  for (const auto& rect : outside) {
    push("video/x-raw,format=RGBx,width=64,height=48", image(64, 48, salt++), rect);
    auto pixels = source_->pull(2000);
    ASSERT_FALSE(pixels);
    EXPECT_TRUE(pixels.error().message().starts_with("The crop rectangle")) << rect[0];
  }
  push("video/x-raw,format=RGBx,width=64,height=48", image(64, 48, 77));
  EXPECT_EQ(expect_image().height, 48u);
}

TEST_F(PullTest, CapsErrors) {
  struct Case {
    const char* caps;
    std::size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {"video/x-raw,format=BGRx,height=4", 64,
       "GetError: Structure field with name width not found"},
      {"video/x-raw,format=BGRx,width=(string)4,height=4", 64,
       "GetError: Structure field with name width not retrieved"},
      {"video/x-raw,width=4,height=4", 64, "Failed to get pixel format"},
      {"video/x-raw,format=BGRx,width=4,height=0", 0, "The stream reported an image of 4x0 pixels"},
      {"video/x-raw,format=I420,width=4,height=4", 64, "Unreachable! Unknown pix_fmt, I420"},
  };
  std::uint8_t fill = 0;
  for (const auto& c : cases) {
    push(c.caps, std::vector<std::uint8_t>(c.bytes, ++fill));
    auto pixels = source_->pull(2000);
    ASSERT_FALSE(pixels) << c.caps;
    EXPECT_EQ(pixels.error().message(), c.error);
  }
}

TEST_F(PullTest, NoImageForFiveSeconds) {
  auto pixels = source_->pull(0);
  ASSERT_TRUE(pixels);
  EXPECT_TRUE(std::holds_alternative<NoNewImage>(*pixels));
  clock_.advance(std::chrono::milliseconds(4900));
  pixels = source_->pull(0);
  ASSERT_TRUE(pixels);
  EXPECT_TRUE(std::holds_alternative<NoNewImage>(*pixels));
  clock_.advance(std::chrono::milliseconds(100));
  pixels = source_->pull(0);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error().message(),
            "The screen stream delivered no image for 5 seconds, restarting the capture");
  // A sample resets the count.
  push("video/x-raw,format=BGRx,width=2,height=2", image(2, 2, 3));
  EXPECT_EQ(expect_image().width, 2u);
  clock_.advance(std::chrono::milliseconds(4999));
  pixels = source_->pull(0);
  ASSERT_TRUE(pixels);
}

TEST_F(PullTest, HugeTimeoutWaitsForTheImage) {
  // Nanoseconds of this time-out overflow: the pull waits without limit, and returns as soon as
  // the image arrives.
  std::thread producer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    push("video/x-raw,format=BGRx,width=2,height=2", image(2, 2, 9));
  });
  const auto image = expect_image(std::numeric_limits<std::uint64_t>::max());
  producer.join();
  EXPECT_EQ(image.width, 2u);
}

TEST(PipelineTest, MissingPluginAfterOneRescan) {
  // A registry and plugin path of our own that hold no plugin at all.
  test_support::TempDir dir;
  setenv("GST_REGISTRY", (dir.path() / "registry.bin").c_str(), 1);
  setenv("GST_PLUGIN_SYSTEM_PATH", dir.path().c_str(), 1);
  setenv("GST_PLUGIN_PATH", dir.path().c_str(), 1);
  ASSERT_TRUE(gstreamer_init());
  LogCapture::get().clear();
  auto element = pipeline_element_make("pipewiresrc");
  ASSERT_FALSE(element);
  EXPECT_EQ(element.error().message(), "wl-stage:gst-plugin:unavailable:pipewiresrc");
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().take(), "Failed to create GStreamer element pipewiresrc"),
      1u);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  PipewireCapturable capturable;
  capturable.fd = UniqueFd(fds[0]);
  auto source = pipewire_pipeline_new(std::move(capturable), {});
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(), "wl-stage:gst-plugin:unavailable:pipewiresrc");
  // The record's descriptor was closed on the way out: its peer reads the end of the stream.
  char byte;
  EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0);
  ::close(fds[1]);
}

TEST(ServerProcessTest, ListedOnlyForOurUserExecutableAndFirstArgument) {
  using base::platform::ProcessRecord;
  const std::filesystem::path exe = "/usr/bin/pelvantor";
  struct Case {
    ProcessRecord record;
    bool listed;
  };
  const Case cases[] = {
      {{10, 1000u, exe, {"pelvantor", "--server"}}, true},
      {{11, 1001u, exe, {"pelvantor", "--server"}}, false},
      {{12, 1000u, "/tmp/pelvantor", {"pelvantor", "--server"}}, false},
      {{13, 1000u, exe, {"pelvantor", "--tray", "--server"}}, false},
      {{14, 1000u, std::nullopt, {"pelvantor", "--server"}}, false},
      {{15, std::nullopt, exe, {"pelvantor", "--server"}}, false},
      {{16, 1000u, exe, {"pelvantor"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_process_listed({c.record}, 1000, exe), c.listed) << c.record.pid;
  }
  // This test program is not started with "--server".
  EXPECT_FALSE(is_server_process_running());
}

}  // namespace
}  // namespace pixora::wayland
