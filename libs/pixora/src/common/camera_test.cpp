#include "libs/pixora/src/common/camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "libs/base/utf8_text.h"
#include "libs/pixora/src/common/camera_test_support.h"
#include "libs/pixora/src/common/fake_v4l2.h"

namespace pixora::common {
namespace {

using testing::FakeCameraDevice;
using testing::FakeV4l2;

FakeCameraDevice device_at(std::string path, std::string name, std::uint32_t width,
                           std::uint32_t height, std::vector<std::uint32_t> formats) {
  FakeCameraDevice device;
  device.path = std::move(path);
  device.name = std::move(name);
  device.width = width;
  device.height = height;
  device.formats = std::move(formats);
  return device;
}

// A frame of the device's format showing the reference picture (`seed` varies it).
std::vector<std::uint8_t> frame_for(const FakeCameraDevice& device, std::uint32_t fourcc,
                                    std::uint32_t seed = 0) {
  return testing::camera_frame_bytes(
      {fourcc, device.width, device.height, device.bytes_per_line},
      testing::camera_reference_rgba(device.width, device.height, seed));
}

TEST(CameraListTest, IndexZeroIsChosenAndTheFirstListedNamesIt) {
  FakeV4l2 fake;
  fake.add(device_at("/dev/video1", "Side Camera", 320, 240, {kFourccYuyv}));
  fake.add(device_at("/dev/video0", "Front Camera", 1280, 720, {kFourccYuyv}));
  Cameras cameras(fake);
  auto list = cameras.refresh();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const auto& entry = (*list)[0];
  EXPECT_EQ(entry.name, "Side Camera");
  EXPECT_EQ(entry.width, 1280);
  EXPECT_EQ(entry.height, 720);
  EXPECT_EQ(entry.x, 0);
  EXPECT_EQ(entry.y, 0);
  EXPECT_EQ(entry.scale, 1.0);
  EXPECT_TRUE(entry.online);
  EXPECT_FALSE(entry.cursor_embedded);
  ASSERT_TRUE(entry.original_resolution.has_value());
  EXPECT_EQ(entry.original_resolution->width, 1280);
  EXPECT_EQ(entry.original_resolution->height, 720);
  EXPECT_EQ(cameras.list(), *list);
  // Everything opened to list and size the cameras is closed again.
  EXPECT_EQ(fake.open_descriptors(), 0);
}

TEST(CameraListTest, TextIndicesMetadataNodesAndFailures) {
  {
    FakeV4l2 fake;
    fake.add(device_at("/dev/video-rear", "Rear", 640, 480, {kFourccMjpeg}));
    fake.add(device_at("/dev/video-front", "Front", 800, 600, {kFourccMjpeg}));
    auto metadata = device_at("/dev/video0", "Front (metadata)", 1, 1, {});
    metadata.capture = false;
    fake.add(metadata);
    Cameras cameras(fake);
    auto list = cameras.refresh();
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ((*list)[0].name, "Rear");
    EXPECT_EQ((*list)[0].width, 640);
  }
  {
    FakeV4l2 fake;
    Cameras cameras(fake);
    EXPECT_EQ(cameras.refresh().error().message(), "No camera found");
    EXPECT_TRUE(cameras.list().empty());
  }
  {
    FakeV4l2 fake;
    auto& device = fake.add(device_at("/dev/video0", "Cam", 640, 480, {kFourccNv12}));
    Cameras cameras(fake);
    ASSERT_TRUE(cameras.refresh());
    // A listing that fails keeps the list; an open that fails empties it.
    fake.fail_listing = true;
    EXPECT_EQ(cameras.refresh().error().message(), "Query cameras error: /dev: Permission denied");
    EXPECT_EQ(cameras.list().size(), 1u);
    fake.fail_listing = false;
    device.formats = {fourcc('G', 'R', 'E', 'Y')};
    EXPECT_EQ(cameras.refresh().error().message(),
              "create camera0 error:  no supported frame format (the camera offers: GREY)");
    EXPECT_TRUE(cameras.list().empty());
    // A device that cannot be opened is not listed at all.
    device.fail_open = true;
    EXPECT_EQ(cameras.refresh().error().message(), "No camera found");
    EXPECT_EQ(cameras.resolution(0).error().message(),
              "create camera0 error:  open /dev/video0: Device or resource busy");
    EXPECT_EQ(cameras.open(CameraIndex{std::string("x")}).error().message(),
              "create camerax error:  open /dev/videox: No such file or directory");
  }
}

// The driver's name of a camera fills a 32-byte field, cut after 31 bytes whatever its
// characters (a USB camera's product text is UTF-8). The name goes into the peer's display list
// as protobuf text, which must be UTF-8: a character cut short at the end is left out, any other
// byte that is not UTF-8 becomes U+FFFD.
TEST(CameraListTest, NameCutByTheDriverFieldStaysUtf8) {
  const std::string head = "Konferenzraum-Kamera Nord Ost ";  // 30 bytes
  struct Case {
    std::string driver_name;
    std::string listed;
  };
  const Case cases[] = {
      {head.substr(0, 29) + "\xC3\xBC", head.substr(0, 29) + "\xC3\xBC"},  // "ü" fills byte 31
      {head + "\xC3\xBC", head},                                           // "ü" cut after 1 byte
      {head.substr(0, 29) + "\xE2\x82\xAC", head.substr(0, 29)},           // "€" after 2 bytes
      {head.substr(0, 28) + "\xF0\x9F\x93\xB7", head.substr(0, 28)},       // camera emoji after 3
      {"Kamera \xE9tage", "Kamera \xEF\xBF\xBDtage"},                      // Latin-1 "é"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    FakeV4l2 fake;
    fake.add(device_at("/dev/video0", c.driver_name, 640, 480, {kFourccYuyv}));
    Cameras cameras(fake);
    auto list = cameras.refresh();
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ((*list)[0].name, c.listed);
    EXPECT_TRUE(base::utf8_valid((*list)[0].name));
  }
}

TEST(CameraListTest, FormatsArePickedInOrderOfPreference) {
  struct Case {
    std::vector<std::uint32_t> offered;
    std::uint32_t chosen;
  };
  const Case cases[] = {
      {{kFourccRgb3, kFourccNv12, kFourccYuyv, kFourccMjpeg}, kFourccMjpeg},
      {{kFourccRgb3, kFourccNv12, kFourccYuyv}, kFourccYuyv},
      {{fourcc('G', 'R', 'E', 'Y'), kFourccRgb3, kFourccNv12}, kFourccNv12},
      {{fourcc('G', 'R', 'E', 'Y'), kFourccRgb3}, kFourccRgb3},
  };
  for (const auto& c : cases) {
    FakeV4l2 fake;
    fake.add(device_at("/dev/video0", "Cam", 320, 200, c.offered));
    Cameras cameras(fake);
    auto camera = cameras.open(CameraIndex{0u});
    ASSERT_TRUE(camera) << camera.error().message();
    EXPECT_EQ(fourcc_text((*camera)->format().fourcc), fourcc_text(c.chosen));
    auto resolution = cameras.resolution(0);
    ASSERT_TRUE(resolution);
    EXPECT_EQ(resolution->width, 320);
    EXPECT_EQ(resolution->height, 200);
  }
}

TEST(CameraCapturerTest, EachFormatGivesRgbaFramesOfTheCameraSize) {
  for (std::uint32_t format : kCameraFormats) {
    SCOPED_TRACE(fourcc_text(format));
    FakeV4l2 fake;
    auto& device = fake.add(device_at("/dev/video0", "Cam", 1280, 720, {format}));
    device.frames = {frame_for(device, format)};
    Cameras cameras(fake);
    {
      auto capturer = cameras.capturer(0);
      ASSERT_TRUE(capturer) << capturer.error().message();
      auto frame = (*capturer)->frame(std::chrono::milliseconds(0));
      ASSERT_TRUE(frame) << frame.error().message();
      EXPECT_EQ(frame->pixfmt, Pixfmt::kRGBA);
      EXPECT_EQ(frame->width, 1280u);
      EXPECT_EQ(frame->height, 720u);
      ASSERT_EQ(frame->stride, std::vector<std::size_t>{5120});
      const std::vector<std::uint8_t> pixels(frame->data.begin(), frame->data.end());
      EXPECT_LE(testing::picture_difference(pixels, testing::camera_reference_rgba(1280, 720)).mean,
                2.5);
      EXPECT_EQ(fake.mapped_buffers(), 4);
    }
    // Releasing the capturer stops the stream, unmaps and closes the device.
    EXPECT_EQ(fake.mapped_buffers(), 0);
    EXPECT_EQ(fake.open_descriptors(), 0);
  }
}

TEST(CameraCapturerTest, StillPictureIsWouldBlockAndANewOneIsAFrame) {
  FakeV4l2 fake;
  auto& device = fake.add(device_at("/dev/video0", "Cam", 64, 48, {kFourccYuyv}));
  device.frames = {frame_for(device, kFourccYuyv, 0), frame_for(device, kFourccYuyv, 0),
                   frame_for(device, kFourccYuyv, 1)};
  Cameras cameras(fake);
  auto capturer = std::move(*cameras.capturer(0));
  ASSERT_TRUE(capturer->frame({}));
  auto still = capturer->frame({});
  ASSERT_FALSE(still);
  EXPECT_TRUE(is_would_block(still.error()));
  ASSERT_TRUE(capturer->frame({}));
}

TEST(CameraCapturerTest, ThousandsOfFramesCycleTheDriverBuffers) {
  // Every buffer taken goes back to the driver: with four buffers a capturer that kept one
  // would run dry after four frames.
  FakeV4l2 fake;
  auto& device = fake.add(device_at("/dev/video0", "Cam", 32, 16, {kFourccRgb3}));
  const auto first = frame_for(device, kFourccRgb3, 0);
  const auto second = frame_for(device, kFourccRgb3, 1);
  for (int i = 0; i < 2000; ++i) device.frames.push_back(i % 2 ? second : first);
  device.frames.push_back(first);
  Cameras cameras(fake);
  auto capturer = std::move(*cameras.capturer(0));
  for (int i = 0; i < 2000; ++i) {
    auto frame = capturer->frame({});
    ASSERT_TRUE(frame) << i << ": " << frame.error().message();
    ASSERT_EQ(frame->data[0], (i % 2 ? second : first)[0]) << i;
  }
  EXPECT_EQ(fake.stream_starts("/dev/video0"), 1);
  EXPECT_EQ(fake.mapped_buffers(), 4);
}

TEST(CameraCapturerTest, BadFramesAndDeviceFailuresLeaveTheCapturerUsable) {
  FakeV4l2 fake;
  auto& device = fake.add(device_at("/dev/video0", "Cam", 64, 48, {kFourccYuyv}));
  const auto good = frame_for(device, kFourccYuyv);
  Cameras cameras(fake);
  auto capturer = std::move(*cameras.capturer(0));

  // The stream cannot start: nothing stays mapped, the next call tries again.
  device.fail_streamon = true;
  EXPECT_EQ(capturer->frame({}).error().message(),
            "Camera open stream error: VIDIOC_STREAMON: Input/output error");
  EXPECT_EQ(fake.mapped_buffers(), 0);
  device.fail_streamon = false;

  // A buffer one byte short of a YUYV frame.
  device.frames = {std::vector<std::uint8_t>(good.begin(), good.end() - 1), good};
  EXPECT_EQ(capturer->frame({}).error().message(),
            "Camera frame decode error: YUYV frame of 6143 bytes, 64x48 needs 6144");
  ASSERT_TRUE(capturer->frame({}));

  // A driver that claims more bytes than its buffer holds.
  device.claim_bytes_used = 1 << 20;
  EXPECT_EQ(capturer->frame({}).error().message(),
            "Camera frame error: the camera filled 1048576 bytes of a 6144-byte buffer");
  device.claim_bytes_used = 0;

  // The device fails: the stream is closed and opened again on the next call.
  device.fail_next_dqbuf = EIO;
  EXPECT_EQ(capturer->frame({}).error().message(),
            "Camera frame error: VIDIOC_DQBUF: Input/output error");
  EXPECT_EQ(fake.stream_starts("/dev/video0"), 1);
  device.frames = {frame_for(device, kFourccYuyv, 3)};
  auto again = capturer->frame({});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(fake.stream_starts("/dev/video0"), 2);

  // No frame in time: nothing new, the stream stays open.
  device.frames.clear();
  auto waited = capturer->frame({});
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is_would_block(waited.error()));
  EXPECT_EQ(fake.stream_starts("/dev/video0"), 2);
}

TEST(CameraCapturerTest, GarbageMjpegFromTheCameraIsADecodeError) {
  FakeV4l2 fake;
  auto& device = fake.add(device_at("/dev/video0", "Cam", 64, 48, {kFourccMjpeg}));
  const auto good = frame_for(device, kFourccMjpeg);
  device.frames = {std::vector<std::uint8_t>(500, 0xFF),
                   std::vector<std::uint8_t>(good.begin(), good.begin() + 20), good};
  Cameras cameras(fake);
  auto capturer = std::move(*cameras.capturer(0));
  auto garbage = capturer->frame({});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("Camera frame decode error: MJPEG: "))
      << garbage.error().message();
  EXPECT_FALSE(capturer->frame({}));
  EXPECT_TRUE(capturer->frame({}));
}

TEST(CameraListTest, RefreshAndReadersOnSeveralThreads) {
  FakeV4l2 fake;
  fake.add(device_at("/dev/video0", "Cam", 640, 360, {kFourccNv12}));
  Cameras cameras(fake);
  ASSERT_TRUE(cameras.refresh());
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t == 0) {
          if (!cameras.refresh()) torn = true;
        } else {
          // Between the emptying and the new entry the lock is held: a reader sees one entry.
          const auto list = cameras.list();
          if (list.size() != 1 || list[0].width != 640) torn = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(fake.open_descriptors(), 0);
}

}  // namespace
}  // namespace pixora::common
