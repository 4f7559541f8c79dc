#include "src/auth_2fa/qr_image.h"

#include <qrencode.h>

#include <memory>

#include "libs/base/image/png.h"
#include "libs/vqz_common/config/password_security.h"

namespace libquorvane::auth_2fa {

namespace {

bool is_alphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' ||
         c == '*' || c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
}

QRencodeMode compact_mode(std::string_view text) {
  bool numeric = true;
  bool alphanumeric = true;
  for (unsigned char c : text) {
    numeric = numeric && c >= '0' && c <= '9';
    alphanumeric = alphanumeric && is_alphanumeric(c);
  }
  if (numeric) return QR_MODE_NUM;
  if (alphanumeric) return QR_MODE_AN;
  return QR_MODE_8;
}

struct QrcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
struct QrinputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};

// The symbol of the text at `level` with at least `version` (0: the smallest that fits).
std::unique_ptr<QRcode, QrcodeFree> encode_at(std::string_view text, int version, QRecLevel level) {
  std::unique_ptr<QRinput, QrinputFree> input(QRinput_new2(version, level));
  if (!input) return nullptr;
  if (QRinput_append(input.get(), compact_mode(text), static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    return nullptr;
  }
  return std::unique_ptr<QRcode, QrcodeFree>(QRcode_encodeInput(input.get()));
}

}  // namespace

std::optional<QrSymbol> encode_qr(std::string_view text) {
  if (text.empty() || text.size() > 7089) return std::nullopt;
  auto code = encode_at(text, 0, QR_ECLEVEL_L);
  if (!code) return std::nullopt;
  const int version = code->version;
  int level = 0;
  for (QRecLevel higher : {QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H}) {
    auto raised = encode_at(text, version, higher);
    // The encoder grows the version when the data do not fit; that is not a fit.
    if (!raised || raised->version != version) break;
    code = std::move(raised);
    level = static_cast<int>(higher);
  }
  QrSymbol symbol;
  symbol.version = version;
  symbol.level = level;
  symbol.width = code->width;
  symbol.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  for (std::size_t i = 0; i < symbol.dark.size(); ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return symbol;
}

std::optional<std::vector<std::uint8_t>> render_qr(const QrSymbol& symbol) {
  const int n = symbol.width;
  if (n <= 0 || n + 2 > kQrImageSide ||
      symbol.dark.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n)) {
    return std::nullopt;
  }
  const int scale = kQrImageSide / (n + 2);
  const int offset = (kQrImageSide - n * scale) / 2;
  std::vector<std::uint8_t> pixels(kQrImageSide * kQrImageSide, 255);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!symbol.dark[static_cast<std::size_t>(y) * n + x]) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = &pixels[static_cast<std::size_t>(offset + y * scale + dy) * kQrImageSide];
        for (int dx = 0; dx < scale; ++dx) row[offset + x * scale + dx] = 0;
      }
    }
  }
  return pixels;
}

std::optional<std::vector<std::uint8_t>> encode_png_grey(const std::vector<std::uint8_t>& pixels,
                                                         int width, int height) {
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return std::nullopt;
  }
  auto png =
      base::image::encode_png(pixels, static_cast<std::size_t>(width),
                              static_cast<std::size_t>(height), base::image::PngPixels::kGrey);
  if (!png) return std::nullopt;
  return std::move(*png);
}

std::string generate_2fa_img_src(std::string_view text) {
  std::string uri(kPngDataUriPrefix);
  auto symbol = encode_qr(text);
  if (!symbol) return uri;
  auto pixels = render_qr(*symbol);
  if (!pixels) return uri;
  auto png = encode_png_grey(*pixels, kQrImageSide, kQrImageSide);
  if (!png) return uri;
  uri += vqz_common::config::base64_encode(*png);
  return uri;
}

}  // namespace libquorvane::auth_2fa
