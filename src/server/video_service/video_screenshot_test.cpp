#include "src/server/video_service/video_screenshot.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include <boost/asio/system_executor.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::video_service {
namespace {

using pixora::common::Frame;
using pixora::common::Pixfmt;
using service::testing::RecordingSender;
using vqz_common::log::LogCapture;

// A frame of `pixfmt` whose pixel (x, y) is (x, y, x + y, 200 + x) in memory order, with `pad`
// bytes after each row.
struct TestFrame {
  TestFrame(std::size_t width, std::size_t height, std::size_t pad, Pixfmt pixfmt)
      : bytes((width * 4 + pad) * height, 0xEE) {
    const std::size_t stride = width * 4 + pad;
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t* p = bytes.data() + y * stride + x * 4;
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x + y);
        p[3] = 0;  // X11's padding byte
      }
    }
    frame.stride = {stride};
    frame.data = bytes;
    frame.width = width;
    frame.height = height;
    frame.pixfmt = pixfmt;
  }
  // The RGBA bytes the frame stands for: opaque whatever the padding byte held.
  std::vector<std::uint8_t> expected_rgba() const {
    std::vector<std::uint8_t> out;
    for (std::size_t y = 0; y < frame.height; ++y) {
      for (std::size_t x = 0; x < frame.width; ++x) {
        const std::uint8_t* p = bytes.data() + y * frame.stride[0] + x * 4;
        if (frame.pixfmt == Pixfmt::kBGRA) {
          out.insert(out.end(), {p[2], p[1], p[0], 0xFF});
        } else {
          out.insert(out.end(), {p[0], p[1], p[2], 0xFF});
        }
      }
    }
    return out;
  }
  std::vector<std::uint8_t> bytes;
  Frame frame;
};

// The PNG decoded by libpng as RGBA.
struct Decoded {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;
};
Decoded decode_png(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  image.format = PNG_FORMAT_RGBA;
  Decoded out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) << image.message;
  return out;
}

TEST(VideoScreenshotTest, FrameToRgbaByFormatAndStride) {
  struct Case {
    Pixfmt pixfmt;
    std::size_t pad;
  };
  // Wider rows are cut to the width; BGRA has red and blue swapped into place.
  for (const Case c : {Case{Pixfmt::kBGRA, 12}, Case{Pixfmt::kBGRA, 0}, Case{Pixfmt::kRGBA, 0},
                       Case{Pixfmt::kRGBA, 4}, Case{Pixfmt::kBGRA, 3}}) {
    SCOPED_TRACE(testing::Message() << pixora::common::pixfmt_name(c.pixfmt) << " pad " << c.pad);
    TestFrame test(7, 5, c.pad, c.pixfmt);
    auto image = frame_to_rgba(test.frame);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->width, 7u);
    EXPECT_EQ(image->height, 5u);
    EXPECT_EQ(image->rgba, test.expected_rgba());
  }
}

TEST(VideoScreenshotTest, FrameToRgbaRefusals) {
  TestFrame no_stride(4, 4, 0, Pixfmt::kBGRA);
  no_stride.frame.stride.clear();
  EXPECT_EQ(frame_to_rgba(no_stride.frame).error().message(), "Invalid pixel buf stride.");

  for (Pixfmt other : {Pixfmt::kI420, Pixfmt::kNV12, Pixfmt::kRGB565LE}) {
    TestFrame test(4, 4, 0, other);
    EXPECT_EQ(frame_to_rgba(test.frame).error().message(),
              fmt::format("unsupported pixfmt conversion: {} -> RGBA",
                          pixora::common::pixfmt_name(other)));
  }
  // Data that ends before the rows it claims is refused, with either stride.
  for (std::size_t pad : {0u, 8u}) {
    TestFrame test(8, 6, pad, Pixfmt::kRGBA);
    test.frame.data = test.frame.data.first(test.frame.data.size() - pad - 1);
    EXPECT_FALSE(frame_to_rgba(test.frame)) << pad;
    test.frame.height = 1u << 20;
    EXPECT_FALSE(frame_to_rgba(test.frame)) << pad;
  }
  // A width whose byte count overflows.
  TestFrame huge(2, 2, 0, Pixfmt::kRGBA);
  huge.frame.width = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_FALSE(frame_to_rgba(huge.frame));
}

struct Requester {
  explicit Requester(VideoRegistry& registry, std::size_t index = 0, std::string sid = "sid-1")
      : reply(std::make_shared<RecordingSender>()) {
    EXPECT_TRUE(registry.request_screenshot(VideoSource::kMonitor, static_cast<std::int64_t>(index),
                                            11, std::move(sid), reply));
  }
  vqz::ScreenshotResponse response() const {
    EXPECT_TRUE(reply->wait_for(1));
    auto messages = reply->messages();
    EXPECT_EQ(messages.size(), 1u);
    if (messages.empty() || !messages[0]->has_screenshot_response()) return {};
    return messages[0]->screenshot_response();
  }
  std::shared_ptr<RecordingSender> reply;
};

VideoRegistry registry_with_displays() {
  return VideoRegistry([](VideoSource, std::size_t index) { return index < 2; });
}

TEST(VideoScreenshotTest, OfferAnswersWithThePngOfTheFrame) {
  struct Case {
    std::size_t width, height, pad;
    Pixfmt pixfmt;
  };
  // A full-HD frame as the capturer gives it, and small ones with padded and exact rows.
  for (const Case c : {Case{1920, 1080, 64, Pixfmt::kBGRA}, Case{5, 3, 20, Pixfmt::kBGRA},
                       Case{6, 2, 0, Pixfmt::kRGBA}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto registry = registry_with_displays();
    Requester requester(registry, 1, "shot-7");
    TestFrame test(c.width, c.height, c.pad, c.pixfmt);
    screenshot_offer(registry, VideoSource::kMonitor, 1, test.frame);
    const auto response = requester.response();
    EXPECT_EQ(response.sid, "shot-7");
    EXPECT_EQ(response.msg, "");
    const auto decoded = decode_png(response.data.span());
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_TRUE(decoded.rgba == test.expected_rgba());
    // Answered once: the request is gone.
    EXPECT_FALSE(registry.take_pending_screenshot(VideoSource::kMonitor, 1));
  }
}

// Automation captures wait beside the peer's request: the display's next frame with data
// answers all of them (one conversion), each with its own id; a capture of another display
// waits on, and a requester that gave up is dropped when the next one comes.
TEST(VideoScreenshotTest, CapturesAreAnsweredByTheNextFrameOfTheirDisplay) {
  using Channel = vqz_common::runtime::Channel<interfaces::CaptureReply>;
  const auto channel = [] {
    return vqz_common::runtime::make_unbounded_channel<interfaces::CaptureReply>(
        boost::asio::system_executor());
  };
  auto registry = registry_with_displays();
  Channel gave_up = channel();
  registry.request_capture(VideoSource::kMonitor, 1, {{"uia-0"}, gave_up.sender});
  gave_up.receiver = {};
  std::vector<Channel> captures;
  for (const char* id : {"uia-1", "uia-2"}) {
    captures.push_back(channel());
    registry.request_capture(VideoSource::kMonitor, 1, {{id}, captures.back().sender});
    captures.back().sender.reset();
  }
  Channel other = channel();
  registry.request_capture(VideoSource::kMonitor, 0, {{"uia-3"}, other.sender});
  Requester requester(registry, 1, "shot-8");

  TestFrame empty(4, 4, 0, Pixfmt::kBGRA);
  empty.frame.data = {};
  screenshot_offer(registry, VideoSource::kMonitor, 1, empty.frame);
  TestFrame test(33, 17, 12, Pixfmt::kBGRA);
  screenshot_offer(registry, VideoSource::kMonitor, 1, test.frame);

  EXPECT_EQ(requester.response().sid, "shot-8");
  const char* ids[] = {"uia-1", "uia-2"};
  for (std::size_t i = 0; i < captures.size(); ++i) {
    std::optional<interfaces::CaptureReply> reply;
    for (int n = 0; n < 500 && !reply; ++n) {
      reply = captures[i].receiver.try_receive();
      if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id, ids[i]);
    EXPECT_EQ(reply->error, "");
    const auto decoded = decode_png(reply->image);
    EXPECT_EQ(decoded.width, 33u);
    EXPECT_EQ(decoded.height, 17u);
    EXPECT_TRUE(decoded.rgba == test.expected_rgba());
    // Answered once: the helper's end of the channel is all that is left.
    for (int n = 0; n < 500 && !captures[i].receiver.closed(); ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(captures[i].receiver.closed());
  }
  EXPECT_TRUE(registry.take_pending_captures(VideoSource::kMonitor, 1).empty());
  EXPECT_FALSE(other.receiver.try_receive());
  // A request after one that gave up finds it gone.
  Channel quitter = channel();
  registry.request_capture(VideoSource::kMonitor, 0, {{"uia-4"}, quitter.sender});
  quitter.receiver = {};
  Channel later = channel();
  registry.request_capture(VideoSource::kMonitor, 0, {{"uia-5"}, later.sender});
  const auto left = registry.take_pending_captures(VideoSource::kMonitor, 0);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].request.id, "uia-3");
  EXPECT_EQ(left[1].request.id, "uia-5");
}

// A frame that cannot be converted answers the captures with the conversion's text.
TEST(VideoScreenshotTest, ACaptureOfAnUnconvertibleFrameGetsTheText) {
  auto registry = registry_with_displays();
  auto reply = vqz_common::runtime::make_unbounded_channel<interfaces::CaptureReply>(
      boost::asio::system_executor());
  registry.request_capture(VideoSource::kMonitor, 0, {{"uia-9"}, reply.sender});
  TestFrame test(4, 4, 0, Pixfmt::kBGRA);
  test.frame.stride = {};
  screenshot_offer(registry, VideoSource::kMonitor, 0, test.frame);
  std::optional<interfaces::CaptureReply> answer;
  for (int n = 0; n < 500 && !answer; ++n) {
    answer = reply.receiver.try_receive();
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, "uia-9");
  EXPECT_EQ(answer->error, "Convert pixfmt: Invalid pixel buf stride.");
  EXPECT_TRUE(answer->image.empty());
}

TEST(VideoScreenshotTest, OfferOnlyTakesTheRequestOfItsSourceAndAFrameWithData) {
  auto registry = registry_with_displays();
  Requester requester(registry, 0);
  TestFrame test(4, 4, 0, Pixfmt::kBGRA);
  screenshot_offer(registry, VideoSource::kMonitor, 1, test.frame);
  screenshot_offer(registry, VideoSource::kCamera, 0, test.frame);
  Frame empty = test.frame;
  empty.data = {};
  screenshot_offer(registry, VideoSource::kMonitor, 0, empty);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(requester.reply->size(), 0u);
  screenshot_offer(registry, VideoSource::kMonitor, 0, test.frame);
  EXPECT_TRUE(requester.response().msg.empty());
}

TEST(VideoScreenshotTest, ConversionFailureIsAnsweredWithItsText) {
  auto registry = registry_with_displays();
  Requester requester(registry);
  TestFrame test(4, 4, 0, Pixfmt::kBGRA);
  test.frame.stride.clear();
  LogCapture::get().take();
  screenshot_offer(registry, VideoSource::kMonitor, 0, test.frame);
  const auto response = requester.response();
  EXPECT_EQ(response.msg, "Convert pixfmt: Invalid pixel buf stride.");
  EXPECT_EQ(response.data.size(), 0u);
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().take(),
                        "Failed to convert the pix format into rgba, Invalid pixel buf stride."),
      1u);
}

TEST(VideoScreenshotTest, WorkerAnswersWithoutPixelsOrWhenPngFails) {
  struct Case {
    ScreenshotJob job;
    std::string expected;
  };
  RgbaImage zero_size{std::vector<std::uint8_t>(16, 1), 0, 0};
  RgbaImage short_rows{std::vector<std::uint8_t>(15, 1), 2, 2};
  Case cases[] = {
      {ScreenshotJob{{}, "", {}}, "Failed to take screenshot, please try again later."},
      {ScreenshotJob{{}, "Convert pixfmt: x", {}}, "Convert pixfmt: x"},
      {ScreenshotJob{{}, "", zero_size}, "Error encoding png: invalid image size 0x0"},
      {ScreenshotJob{{}, "", short_rows}, "Error encoding png: 15 bytes for a 2x2 image"},
  };
  for (auto& c : cases) {
    auto reply = std::make_shared<RecordingSender>();
    c.job.request.sid = "s";
    c.job.request.reply = reply;
    screenshot_to_png(std::move(c.job));
    ASSERT_EQ(reply->size(), 1u);
    const auto& response = reply->messages()[0]->screenshot_response();
    EXPECT_EQ(response.msg, c.expected);
    EXPECT_EQ(response.sid, "s");
    EXPECT_EQ(response.data.size(), 0u);
  }
}

TEST(VideoScreenshotTest, GoneRequesterIsOneLogLine) {
  auto registry = registry_with_displays();
  Requester requester(registry);
  requester.reply->close();
  LogCapture::get().take();
  TestFrame test(4, 4, 0, Pixfmt::kRGBA);
  screenshot_offer(registry, VideoSource::kMonitor, 0, test.frame);
  std::size_t seen = 0;
  for (int i = 0; i < 500 && seen == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen += LogCapture::count(LogCapture::get().take(), "Failed to send screenshot, ");
  }
  EXPECT_EQ(seen, 1u);
}

TEST(VideoScreenshotTest, ManyLoopsOfferingWhileConnectionsRequest) {
  // Four sources, each with a loop offering frames and a connection asking again as soon as it
  // has its answer: every request is answered once, with a picture.
  auto registry = VideoRegistry([](VideoSource, std::size_t index) { return index < 4; });
  constexpr int kRounds = 150;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<RecordingSender>> replies;
  for (std::size_t index = 0; index < 4; ++index) {
    auto reply = std::make_shared<RecordingSender>();
    replies.push_back(reply);
    threads.emplace_back([&registry, reply, index] {
      for (int round = 0; round < kRounds; ++round) {
        registry.request_screenshot(VideoSource::kMonitor, static_cast<std::int64_t>(index), 1,
                                    std::to_string(round), reply);
        if (!reply->wait_for(static_cast<std::size_t>(round) + 1)) return;
      }
    });
    threads.emplace_back([&registry, reply, index] {
      TestFrame test(16, 8, 4, Pixfmt::kBGRA);
      while (reply->size() < kRounds) {
        screenshot_offer(registry, VideoSource::kMonitor, index, test.frame);
        std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& reply : replies) {
    const auto messages = reply->messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      const auto& response = messages[round]->screenshot_response();
      EXPECT_EQ(response.sid, std::to_string(round));
      EXPECT_EQ(decode_png(response.data.span()).width, 16u);
    }
  }
}

}  // namespace
}  // namespace libquorvane::server::video_service
