// Frames on the overlay's endpoint: the input is split at NUL bytes into frames, each decoded as
// a value; every `Whiteboard` event goes into one scene (pointers with any position, colour and
// label, clicks, clears), which is painted after each frame into a picture of the overlay's
// format. Whatever arrives, the scene stays bounded (the newest 64 ripples, one pointer per key)
// and the painting keeps cairo out of its error state.
#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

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
  static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 200);
  cairo_t* cr = cairo_create(surface);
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
    scene.paint(cr, now, font());
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) std::abort();
    if (scene.ripples().size() > wb::kMaxRipples) std::abort();
  }
  cairo_destroy(cr);
  return 0;
}
