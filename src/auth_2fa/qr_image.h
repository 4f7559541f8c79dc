#pragma once

// The QR code of the enrolment URI as the main window shows it: a 128 x 128 greyscale PNG in a
// data URI.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libquorvane::auth_2fa {

inline constexpr int kQrImageSide = 128;
inline constexpr std::string_view kPngDataUriPrefix = "data:image/png;base64,";

struct QrSymbol {
  int version = 0;
  // 0 L, 1 M, 2 Q, 3 H.
  int level = 0;
  int width = 0;
  // width * width modules, row by row; true is dark.
  std::vector<bool> dark;
};

// The whole text in its most compact mode (numeric, alphanumeric or bytes), in the smallest
// version that holds it at level L, at the highest level that still fits that version; none
// when it does not fit any version.
std::optional<QrSymbol> encode_qr(std::string_view text);

// 128 x 128 pixels, 255 background, 0 for dark modules of floor(128 / (n + 2)) pixels each,
// centred; none when n + 2 > 128.
std::optional<std::vector<std::uint8_t>> render_qr(const QrSymbol& symbol);

// An 8-bit greyscale, non-interlaced PNG of `pixels` (row by row).
std::optional<std::vector<std::uint8_t>> encode_png_grey(const std::vector<std::uint8_t>& pixels,
                                                         int width, int height);

// "data:image/png;base64," and the PNG of the text's QR code; the prefix alone when the text
// cannot be drawn.
std::string generate_2fa_img_src(std::string_view text);

}  // namespace libquorvane::auth_2fa
