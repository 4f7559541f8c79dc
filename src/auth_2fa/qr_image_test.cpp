#include "src/auth_2fa/qr_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <string>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/vqz_common/config/password_security.h"
#include "src/auth_2fa/totp.h"
#include "tests/support/temp_home.h"

namespace libquorvane::auth_2fa {
namespace {

std::vector<std::uint8_t> png_of(const std::string& uri) {
  EXPECT_TRUE(uri.starts_with(kPngDataUriPrefix));
  auto bytes = vqz_common::config::base64_decode(uri.substr(kPngDataUriPrefix.size()));
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>();
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::string this_systems_uri() {
  TOTPInfo info{"123456789", ByteVector(20), 6, 0};
  for (std::size_t i = 0; i < 20; ++i) info.secret[i] = static_cast<std::uint8_t>(i * 53 + 1);
  return otpauth_uri(*build_totp(info));
}

TEST(QrImage, PngIs128SquareGreyDepth8AndDecodesBackToTheUri) {
  const auto uri = this_systems_uri();
  const auto png = png_of(generate_2fa_img_src(uri));
  ASSERT_GT(png.size(), 33u);
  // Signature, then IHDR: width, height, depth, colour type, compression, filter, interlace.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(png, 16), 128u);
  EXPECT_EQ(be32(png, 20), 128u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 0);
  EXPECT_EQ(png[28], 0);

  // Every pixel is 0 or 255, the symbol is centred and each module is a uniform square.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_GRAY;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  auto symbol = encode_qr(uri);
  ASSERT_TRUE(symbol);
  const int n = symbol->width, s = 128 / (n + 2), offset = (128 - n * s) / 2;
  ASSERT_GE(s, 2);
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      const int mx = (x - offset) / s, my = (y - offset) / s;
      const bool inside = x >= offset && y >= offset && mx < n && my < n;
      const std::uint8_t want =
          inside && symbol->dark[static_cast<std::size_t>(my) * n + mx] ? 0 : 255;
      ASSERT_EQ(pixels[static_cast<std::size_t>(y) * 128 + x], want) << x << "," << y;
    }
  }
  // Dark modules reach the symbol's edges on all four sides (finder patterns), so the margins
  // show the centring.
  EXPECT_EQ(pixels[static_cast<std::size_t>(offset) * 128 + offset], 0);
  EXPECT_EQ(pixels[static_cast<std::size_t>(offset + n * s - 1) * 128 + offset + n * s - 1], 255);
  EXPECT_LE(128 - (offset + n * s) - offset, 1);

  if (!base::find_executable("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  test_support::TempDir dir;
  auto file = dir.path() / "qr.png";
  ASSERT_TRUE(base::write_file_atomic(file, std::string(png.begin(), png.end())));
  auto out = base::run_process({"zbarimg", "--raw", "-q", file.string()});
  ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().message());
  EXPECT_EQ(out->out, uri + "\n");
}

TEST(QrImage, SmallestVersionAtLThenTheHighestLevelThatFits) {
  struct Case {
    std::string text;
    int version;
    int level;
  } cases[] = {
      {"12345", 1, 3},                                   // numeric: 17 digits fit version 1 at H
      {std::string(41, '7'), 1, 0},                      // 41 digits: version 1 at L only
      {"HELLO WORLD", 1, 2},                             // alphanumeric, Q holds 16
      {std::string(14, 'a'), 1, 1},                      // bytes: M holds 14
      {std::string(17, 'a'), 1, 0},                      // bytes: L holds 17
      {std::string(18, 'a'), 2, 2},                      // version 2: Q holds 20
      {std::string("\xff\x00\x80 not text", 13), 1, 1},  // any bytes, NUL included
  };
  for (const auto& c : cases) {
    auto symbol = encode_qr(c.text);
    ASSERT_TRUE(symbol) << c.text;
    EXPECT_EQ(symbol->version, c.version) << c.text;
    EXPECT_EQ(symbol->level, c.level) << c.text;
    EXPECT_EQ(symbol->width, 17 + 4 * c.version);
  }
}

TEST(QrImage, TextTooLongGivesThePrefixAlone) {
  // Version 27 (125 modules) holds 1465 bytes at L and still fits; 1466 need version 28 (129).
  EXPECT_GT(generate_2fa_img_src(std::string(1465, 'a')).size(), kPngDataUriPrefix.size());
  EXPECT_EQ(generate_2fa_img_src(std::string(1466, 'a')), kPngDataUriPrefix);
  EXPECT_EQ(generate_2fa_img_src(std::string(2954, 'a')), kPngDataUriPrefix);  // no version
  EXPECT_EQ(generate_2fa_img_src(std::string(1 << 20, 'a')), kPngDataUriPrefix);
  EXPECT_EQ(generate_2fa_img_src(""), kPngDataUriPrefix);
}

}  // namespace
}  // namespace libquorvane::auth_2fa
