// Any bytes as the property values a window's client may set (WM_CLASS, titles, 32-bit lists
// such as the frame extents) and as the rectangles and picture sizes of a window screenshot.
// The class and title are valid UTF-8; a crop placed on a display lies inside it and with its
// insets makes up the target; a scaled crop lies inside the picture and cuts without reading
// past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "libs/base/utf8_text.h"
#include "src/internal_relay/ui_automation/screenshot.h"
#include "src/internal_relay/ui_automation/window_list.h"

namespace {

using namespace libquorvane::internal_relay::ui_automation;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  template <typename T>
  T take() {
    T value{};
    const std::size_t n = std::min(sizeof(T), size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
  Rect rect() {
    return {take<std::int32_t>(), take<std::int32_t>(), take<std::int32_t>(), take<std::int32_t>()};
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  check(base::utf8_valid(wm_class_name(bytes)));
  check(base::utf8_valid(lowercase_text(text)));
  const auto list = property_as_u32(bytes, 32);
  check(list.size() == size / 4);
  check(property_as_u32(bytes, 8).empty() && property_as_u32(bytes, 16).empty());
  Reader r{data, size};
  const Rect geometry = r.rect();
  const std::vector<std::uint32_t> net{r.take<std::uint32_t>(), r.take<std::uint32_t>(),
                                       r.take<std::uint32_t>(), r.take<std::uint32_t>()};
  const std::vector<std::uint32_t> gtk{r.take<std::uint32_t>(), r.take<std::uint32_t>(),
                                       r.take<std::uint32_t>(), r.take<std::uint32_t>()};
  (void)apply_frame_extents(geometry, net, gtk);
  // Lists of another length than four leave the rectangle as it is.
  if (list.size() != 4) check(apply_frame_extents(geometry, list, list) == geometry);

  const Rect target = r.rect();
  std::vector<Rect> displays;
  for (std::uint8_t n = r.take<std::uint8_t>() % 5; n > 0; --n) displays.push_back(r.rect());
  if (const auto placed = place_on_display(target, displays)) {
    const Rect& d = displays.at(placed->display);
    const Rect& c = placed->crop;
    check(c.width > 0 && c.height > 0 && c.x >= 0 && c.y >= 0);
    check(std::int64_t{c.x} + c.width <= d.width && std::int64_t{c.y} + c.height <= d.height);
    const Insets i = placed->clipped.value_or(Insets{});
    check(i.left >= 0 && i.top >= 0 && i.right >= 0 && i.bottom >= 0);
    const auto fits = [](std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
    if (fits(std::int64_t{target.x} + target.width) && fits(std::int64_t{d.x} + d.width) &&
        fits(std::int64_t{target.y} + target.height) && fits(std::int64_t{d.y} + d.height)) {
      check(std::int64_t{i.left} + c.width + i.right == target.width);
      check(std::int64_t{i.top} + c.height + i.bottom == target.height);
      check(placed->clipped.has_value() == (i.left || i.top || i.right || i.bottom));
    }
  }

  const Rect crop = r.rect();
  const auto display_width = r.take<std::int32_t>();
  const auto display_height = r.take<std::int32_t>();
  // Pictures up to 512 pixels a side keep each run small; the arithmetic is the same.
  const std::int32_t image_width = r.take<std::uint16_t>() % 513;
  const std::int32_t image_height = r.take<std::uint16_t>() % 513;
  if (const auto cut =
          scale_crop_to_image(crop, display_width, display_height, image_width, image_height)) {
    check(cut->x >= 0 && cut->y >= 0 && cut->width > 0 && cut->height > 0);
    check(cut->x + cut->width <= image_width && cut->y + cut->height <= image_height);
    base::image::RgbaImage image{
        static_cast<std::size_t>(image_width), static_cast<std::size_t>(image_height), {}};
    image.pixels.assign(image.width * image.height * 4, 0x5a);
    const auto rgb = crop_rgb8(image, *cut);
    check(rgb.size() == std::size_t(cut->width) * std::size_t(cut->height) * 3);
  }
  return 0;
}
