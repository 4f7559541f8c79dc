/*
 * Cuts the picture of a window or element out of a full capture of the display that shows it.
 * capture_window_screenshot places the target, requests a frame through the job's callback, polls
 * a channel for the reply, then scales, crops and encodes. Coordinates pass from desktop to
 * display-relative to image pixels, in that order. Expected failures come back as text in the
 * outcome, and sleep and clock come from the job, so a caller can drive the wait without real
 * time.
 */
#include "src/internal_relay/ui_automation/screenshot.h"

#include <algorithm>
#include <boost/asio/system_executor.hpp>

#include "libs/vqz_common/runtime/unbounded_channel.h"

namespace libquorvane::internal_relay::ui_automation {

namespace {

// The product is formed in 64 bits before the truncating division, so 3840 * 80 / 1920 gives 160;
// the clamp then keeps the result between 0 and `limit`.
std::int32_t scale(std::int64_t image_side, std::int64_t at, std::int64_t divisor,
                   std::int64_t limit) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(image_side * at / divisor, 0, limit));
}

ScreenshotOutcome failed(std::string text) { return {std::move(text), {}, {}}; }

}  // namespace

// Keeps the input order, because the index found by place_on_display is also the display number in
// the capture request.
std::vector<Rect> display_rects(const std::vector<server::interfaces::DisplayRect>& displays) {
  std::vector<Rect> out;
  out.reserve(displays.size());
  for (const auto& d : displays) out.push_back({d.x, d.y, d.width, d.height});
  return out;
}

// Edges are intersected in desktop coordinates and then made relative to the display. Target
// {1620, 100, 800, 400} on display {1920, 0, 1280, 720} spans 1920 to 2420, so the crop is {0,
// 100, 500, 400} with 300 clipped on the left.
std::optional<ScreenshotPlacement> place_on_display(const Rect& t,
                                                    const std::vector<Rect>& displays) {
  const auto index = display_for_window(t, displays);
  if (!index) return std::nullopt;
  const Rect& d = displays[*index];
  const std::int32_t t_right = saturating_add(t.x, t.width);
  const std::int32_t t_bottom = saturating_add(t.y, t.height);
  const std::int32_t left = std::max(t.x, d.x);
  const std::int32_t top = std::max(t.y, d.y);
  const std::int32_t right = std::min(t_right, saturating_add(d.x, d.width));
  const std::int32_t bottom = std::min(t_bottom, saturating_add(d.y, d.height));
  if (right <= left || bottom <= top) return std::nullopt;
  ScreenshotPlacement p;
  p.display = *index;
  p.crop = {saturating_sub(left, d.x), saturating_sub(top, d.y), saturating_sub(right, left),
            saturating_sub(bottom, top)};
  // Insets are set only when at least one side was cut; a wholly visible target leaves `clipped`
  // empty, which the result reports as null.
  if (t.x < d.x || t.y < d.y || t_right != right || t_bottom != bottom) {
    p.clipped = Insets{saturating_sub(left, t.x), saturating_sub(top, t.y),
                       saturating_sub(t_right, right), saturating_sub(t_bottom, bottom)};
  }
  return p;
}

std::optional<Rect> scale_crop_to_image(const Rect& crop, std::int32_t display_width,
                                        std::int32_t display_height, std::int32_t image_width,
                                        std::int32_t image_height) {
  // A side below 2 divides by 1, so a display of size zero causes no division by zero.
  const std::int64_t hd = display_width < 2 ? 1 : display_width;
  const std::int64_t vd = display_height < 2 ? 1 : display_height;
  // Both edges are scaled, not the width, so crops that meet on the display also meet in the
  // image.
  const std::int32_t x0 = scale(image_width, crop.x, hd, image_width);
  const std::int32_t x1 = scale(image_width, saturating_add(crop.x, crop.width), hd, image_width);
  const std::int32_t y0 = scale(image_height, crop.y, vd, image_height);
  const std::int32_t y1 =
      scale(image_height, saturating_add(crop.y, crop.height), vd, image_height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::vector<std::uint8_t> crop_rgb8(const base::image::RgbaImage& image, const Rect& r) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3);
  for (std::int32_t row = r.y; row < r.y + r.height; ++row) {
    // Relies on the rectangle lying inside the image, as scale_crop_to_image clamps it. Pixels are
    // four bytes wide and the first three are copied.
    const std::uint8_t* p =
        image.pixels.data() + (static_cast<std::size_t>(row) * image.width + r.x) * 4;
    for (std::int32_t col = 0; col < r.width; ++col, p += 4) out.insert(out.end(), p, p + 3);
  }
  return out;
}

ScreenshotOutcome capture_window_screenshot(const ScreenshotJob& job) {
  using namespace std::chrono_literals;
  // Gives a window just brought to the front time to be drawn before the frame is taken.
  job.sleep(150ms);
  const auto limit = std::max<std::chrono::milliseconds>(job.time_budget, 30s);
  const auto placement = place_on_display(job.target, job.displays);
  if (!placement) {
    return failed(
        "Das Fenster liegt auf keinem Bildschirm dieser Sitzung. Es ist vielleicht minimiert.");
  }
  auto channel = vqz_common::runtime::make_unbounded_channel<server::interfaces::CaptureReply>(
      boost::asio::system_executor());
  const std::string sid = "uia-" + std::to_string(job.request_id);
  if (!job.request || !job.request(placement->display, {sid}, std::move(channel.sender))) {
    return failed("Der Bildschirm " + std::to_string(placement->display) +
                  " wird in dieser Pelvantor nicht übertragen. Zeigen Sie ihn im Pelvantorfenster "
                  "an oder verschieben Sie das Fenster auf einen übertragenen Bildschirm.");
  }
  // The deadline starts once the request is accepted, so the pause above does not use up the
  // limit.
  const auto deadline = job.now() + limit;
  std::optional<server::interfaces::CaptureReply> reply;
  for (;;) {
    // Receiving comes before the closed check, so a reply already queued is taken even if its
    // sender is gone.
    reply = channel.receiver.try_receive();
    if (reply) break;
    if (channel.receiver.closed() || job.now() >= deadline) {
      return failed("Die Bildschirmaufnahme ist ausgeblieben.");
    }
    job.sleep(20ms);
  }
  if (!reply->error.empty()) {
    return failed("Die Bildschirmaufnahme ist fehlgeschlagen: " + reply->error);
  }
  // Screens of up to 16384 pixels a side (the largest X screens).
  auto image = base::image::decode_png_rgba(reply->image, 16384);
  if (!image) return failed("Die Bildschirmaufnahme ist ungültig.");
  const Rect& d = job.displays[placement->display];
  const auto cut = scale_crop_to_image(placement->crop, d.width, d.height,
                                       static_cast<std::int32_t>(image->width),
                                       static_cast<std::int32_t>(image->height));
  if (!cut) return failed("Der Ausschnitt liegt außerhalb der Bildschirmaufnahme.");
  auto png =
      base::image::encode_png(crop_rgb8(*image, *cut), static_cast<std::size_t>(cut->width),
                              static_cast<std::size_t>(cut->height), base::image::PngPixels::kRgb);
  if (!png) return failed("Der Ausschnitt ließ sich nicht speichern.");
  const Rect& t = job.target;
  // `rect` is relative to the window frame and in desktop pixels, including any clipped part,
  // while `width` and `height` are the pixels of the PNG.
  nlohmann::json result = {
      {"window", "w" + std::to_string(job.window)},
      {"rect", rect_to_json({saturating_sub(t.x, job.frame.x), saturating_sub(t.y, job.frame.y),
                             t.width, t.height})},
      {"display", placement->display},
      {"width", cut->width},
      {"height", cut->height},
  };
  result["element"] = job.element ? nlohmann::json("e" + std::to_string(*job.element)) : nullptr;
  result["clipped"] = placement->clipped ? insets_to_json(*placement->clipped) : nullptr;
  return {std::nullopt, std::move(result), std::move(*png)};
}

}  // namespace libquorvane::internal_relay::ui_automation
