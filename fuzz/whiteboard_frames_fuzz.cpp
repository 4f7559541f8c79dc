// Frames on the overlay's endpoint: the input is split at NUL bytes into frames, each decoded as
// a value; every `Whiteboard` event goes into one scene (pointers with any position, colour and
// label, clicks, clears), which is painted after each frame into a picture of the overlay's
// format. Whatever arrives, the scene stays bounded (the newest 64 ripples, one pointer per key),
// the painting keeps cairo out of its error state, and every painted pixel lies in one of the
// scene's pieces (the overlay reads only their pixels for its bounding shape).
#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "src/ipc/data/data.h"
#include "src/whiteboard/linux/overlay_scene.h"

namespace {

namespace wb = libquorvane::whiteboard::linux;

const wb::LabelFont* font() {
  static auto found = wb::lookup_label_font();
  return found ? found->get() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kWidth = 320, kHeight = 200;
  static cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  std::vector<wb::PixelRect> parts;
  wb::OverlayScene scene;
  const auto start = wb::Clock::now();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::size_t frame = 0;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\0');
    const std::string_view text = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    auto value = libquorvane::ipc::decode_data(text);
    if (!value) continue;
    auto* board = std::get_if<libquorvane::ipc::data::Whiteboard>(&value->value);
    if (!board) continue;
    const auto now = start + std::chrono::milliseconds(40 * ++frame);
    scene.apply(std::move(board->value), now);
    scene.prune(now);
    (void)scene.bounds(font());
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    scene.paint(cr, now, font());
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) std::abort();
    cairo_surface_flush(surface);
    scene.parts(font(), parts);
    const auto* pixels =
        reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface));
    const int stride = cairo_image_surface_get_stride(surface) / 4;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        if ((pixels[y * stride + x] >> 24) == 0) continue;
        bool inside = false;
        for (const auto& part : parts)
          inside = inside || (part.x0 <= x && x < part.x1 && part.y0 <= y && y < part.y1);
        if (!inside) std::abort();
      }
    if (scene.ripples().size() > wb::kMaxRipples) std::abort();
  }
  cairo_destroy(cr);
  return 0;
}
