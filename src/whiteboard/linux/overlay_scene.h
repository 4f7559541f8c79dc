#pragma once

// What the overlay shows and how it is painted: the latest pointer of every sender with its
// label, the fading circles of recent clicks, painted with cairo into a premultiplied ARGB32
// buffer. The window side (overlay_window.h) decides when and where a frame is presented.

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libs/base/result.h"
#include "src/ipc/data/data.h"
#include "src/whiteboard/server/whiteboard_ipc.h"

namespace libquorvane::whiteboard::linux {

using Clock = std::chrono::steady_clock;
using Pair = std::pair<std::string, ipc::CustomEvent>;

// Labels are cut to this many characters; only the newest ripples are kept.
inline constexpr std::size_t kMaxLabelChars = server::kLabelChars;
inline constexpr std::size_t kMaxRipples = 64;
inline constexpr std::chrono::nanoseconds kRippleLifetime{500'000'000};
inline constexpr double kRippleMaxRadius = 45.0;

// A half-open pixel rectangle [x0, x1) × [y0, y1).
struct PixelRect {
  std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  PixelRect united(const PixelRect& other) const;
  PixelRect clipped(std::int64_t width, std::int64_t height) const;
  bool operator==(const PixelRect&) const = default;
};

// The label font: one FreeType face, read in font units.
class LabelFont {
 public:
  // The face at `index` of the font file.
  static base::Result<std::unique_ptr<LabelFont>> open(const std::string& file, int index);
  ~LabelFont();
  LabelFont(const LabelFont&) = delete;
  LabelFont& operator=(const LabelFont&) = delete;

  double units_per_em() const;
  double ascender() const;
  // ascender − descender, as a signed 16-bit number.
  std::int16_t height() const;
  // The glyph of a character, 0 when the face has none.
  unsigned glyph(char32_t c) const;
  // The glyph's horizontal advance in font units; none when it cannot be loaded.
  std::optional<double> advance(unsigned glyph) const;
  // Appends the glyph's outline to the path of `cr`, mapping (gx, gy) to
  // (ox + s·gx, oy − s·gy); false when the glyph has no outline.
  bool append_outline(cairo_t* cr, unsigned glyph, double ox, double oy, double s) const;

 private:
  LabelFont() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The font lookup: fontconfig's monospace, then sans-serif, regular weight, normal width and
// slant. Errors: "No monospace or sans-serif font found!", or FreeType's.
base::Result<std::unique_ptr<LabelFont>> lookup_label_font();

struct ClickRipple {
  Clock::time_point started;
  float x = 0;
  float y = 0;
};

// The radius and alpha (of 255) of a ripple `age` after its click; none once it is over.
struct RippleLook {
  double radius = 0;
  int alpha = 0;
};
std::optional<RippleLook> ripple_look(Clock::duration age);

// The label's characters: the text as UTF-8 (broken pieces as U+FFFD), cut to kMaxLabelChars.
std::u32string label_chars(const std::string& text);

class OverlayScene {
 public:
  enum class Change { kNone, kRedraw, kExit };
  // One event from the IPC: a `Cursor` replaces its key's pointer (a click also starts a
  // ripple), `Clear` removes it, `Exit` asks for the end.
  Change apply(Pair pair, Clock::time_point now);
  // Drops the ripples that are over; true while one is still fading.
  bool prune(Clock::time_point now);

  // Everything the scene paints lies in this rectangle (window pixels; unclipped).
  PixelRect bounds(const LabelFont* font) const;
  // The same piece by piece: every pixel the scene paints lies in one of these rectangles (each
  // ripple, arrow and label has its own; unclipped), in place of what `out` held.
  void parts(const LabelFont* font, std::vector<PixelRect>& out) const;
  // Paints every ripple, pointer and label with `cr`, over what is there.
  void paint(cairo_t* cr, Clock::time_point now, const LabelFont* font) const;

  const std::unordered_map<std::string, ipc::Cursor>& cursors() const { return cursors_; }
  const std::deque<ClickRipple>& ripples() const { return ripples_; }

 private:
  std::deque<ClickRipple> ripples_;
  std::unordered_map<std::string, ipc::Cursor> cursors_;
};

// The checks before a frame: "Invalid window size, WxH" and "Failed to create pixmap from
// buffer" (a row longer than 2^31 bytes, or a buffer shorter than the window).
base::Result<void> check_frame_size(std::uint32_t width, std::uint32_t height,
                                    std::size_t buffer_pixels);

}  // namespace libquorvane::whiteboard::linux
