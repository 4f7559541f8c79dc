#include "libs/pixora/src/common/camera_frame.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libs/pixora/src/common/camera_test_support.h"

namespace pixora::common {
namespace {

using testing::camera_frame_bytes;
using testing::camera_reference_rgba;
using testing::picture_difference;

TEST(CameraFrameTest, EachFormatDecodesToThePicture) {
  struct Case {
    std::uint32_t fourcc;
    std::uint32_t width, height, pitch;
    int largest;  // per channel, against the reference
    double mean;
  };
  const Case cases[] = {
      {kFourccRgb3, 64, 48, 0, 0, 0},     {kFourccRgb3, 33, 17, 33 * 3 + 5, 0, 0},
      {kFourccYuyv, 64, 48, 0, 10, 2.5},  {kFourccYuyv, 33, 17, 80, 10, 2.5},
      {kFourccNv12, 64, 48, 0, 10, 2.5},  {kFourccNv12, 33, 17, 40, 10, 2.5},
      {kFourccMjpeg, 64, 48, 0, 12, 2.5}, {kFourccMjpeg, 1920, 1080, 0, 12, 2.5},
      {kFourccMjpeg, 33, 17, 0, 12, 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourcc_text(c.fourcc) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height) + " pitch " + std::to_string(c.pitch));
    const CameraFormat format{c.fourcc, c.width, c.height, c.pitch};
    const auto reference = camera_reference_rgba(c.width, c.height);
    const auto bytes = camera_frame_bytes(format, reference);
    std::vector<std::uint8_t> rgba(3, 1);
    auto decoded = camera_frame_to_rgba(format, bytes, rgba);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(rgba.size(), std::size_t{c.width} * c.height * 4);
    const auto difference = picture_difference(rgba, reference);
    EXPECT_LE(difference.largest, c.largest);
    EXPECT_LE(difference.mean, c.mean);
    for (std::size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i], 255) << i;
  }
}

TEST(CameraFrameTest, BuffersShorterThanTheFormatNeedsAreRefused) {
  struct Case {
    std::uint32_t fourcc;
    std::uint32_t width, height, pitch;
    std::size_t needed;
  };
  // NV12 of an odd width: each chroma row holds a whole U, V pair for the last pixel, so with a
  // packed pitch the last chroma row ends one byte past pitch × (height + chroma rows).
  const Case cases[] = {
      {kFourccYuyv, 640, 480, 0, 640 * 2 * 480},     {kFourccYuyv, 7, 3, 0, 8 * 2 * 3},
      {kFourccNv12, 640, 480, 0, 640 * 480 * 3 / 2}, {kFourccNv12, 7, 3, 8, 8 * 3 + 8 * 2},
      {kFourccRgb3, 640, 480, 0, 640 * 3 * 480},     {kFourccRgb3, 640, 480, 2000, 2000 * 480},
      {kFourccNv12, 7, 3, 0, 7 * 3 + 7 + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourcc_text(c.fourcc) + " " + std::to_string(c.width));
    const CameraFormat format{c.fourcc, c.width, c.height, c.pitch};
    EXPECT_EQ(*camera_frame_min_size(format), c.needed);
    std::vector<std::uint8_t> bytes(c.needed, 0x40);
    std::vector<std::uint8_t> rgba;
    EXPECT_TRUE(camera_frame_to_rgba(format, bytes, rgba));
    for (std::size_t shorter : {c.needed - 1, c.needed / 2, std::size_t{0}}) {
      auto refused =
          camera_frame_to_rgba(format, std::span<const std::uint8_t>(bytes).first(shorter), rgba);
      ASSERT_FALSE(refused) << shorter;
      EXPECT_EQ(refused.error().message(),
                fmt::format("{} frame of {} bytes, {}x{} needs {}", fourcc_text(c.fourcc), shorter,
                            c.width, c.height, c.needed));
    }
  }
  std::vector<std::uint8_t> rgba;
  const std::vector<std::uint8_t> plenty(1 << 20, 0);
  // Pitches below a row, sizes past the limit, formats nobody asked for.
  EXPECT_FALSE(camera_frame_to_rgba({kFourccRgb3, 100, 10, 299}, plenty, rgba));
  EXPECT_FALSE(camera_frame_to_rgba({kFourccYuyv, 100, 10, 199}, plenty, rgba));
  EXPECT_FALSE(camera_frame_to_rgba({kFourccYuyv, 0, 10, 0}, plenty, rgba));
  EXPECT_FALSE(camera_frame_to_rgba({kFourccNv12, 16, kMaxCameraSide + 1, 0}, plenty, rgba));
  EXPECT_EQ(
      camera_frame_to_rgba({fourcc('G', 'R', 'E', 'Y'), 8, 8, 8}, plenty, rgba).error().message(),
      "unsupported frame format GREY");
}

TEST(CameraFrameTest, BrokenJpegIsAnErrorNotAnExit) {
  const CameraFormat format{kFourccMjpeg, 64, 48, 0};
  const auto good = camera_frame_bytes(format, camera_reference_rgba(64, 48));
  std::vector<std::uint8_t> rgba;

  std::vector<std::uint8_t> text(100, 'x');
  auto not_jpeg = camera_frame_to_rgba(format, text, rgba);
  ASSERT_FALSE(not_jpeg);
  EXPECT_EQ(not_jpeg.error().message(), "MJPEG: Not a JPEG file: starts with 0x78 0x78");
  EXPECT_FALSE(camera_frame_to_rgba(format, {}, rgba));

  // A picture of another size than the camera's is refused before its pixels are allocated.
  auto other_size = camera_frame_to_rgba({kFourccMjpeg, 640, 480, 0}, good, rgba);
  ASSERT_FALSE(other_size);
  EXPECT_EQ(other_size.error().message(), "MJPEG frame is 64x48, the camera is set to 640x480");

  // Cut short at every length, and with bytes flipped: an answer every time, never an exit.
  for (std::size_t length = 0; length < good.size(); length += 7) {
    (void)camera_frame_to_rgba(format, std::span(good).first(length), rgba);
  }
  std::mt19937 random(5);
  for (int round = 0; round < 300; ++round) {
    auto damaged = good;
    for (int flips = 0; flips < 1 + round % 8; ++flips)
      damaged[random() % damaged.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
    if (camera_frame_to_rgba(format, damaged, rgba)) {
      ASSERT_EQ(rgba.size(), 64u * 48 * 4);
    }
  }
  EXPECT_TRUE(camera_frame_to_rgba(format, good, rgba));
}

}  // namespace
}  // namespace pixora::common
