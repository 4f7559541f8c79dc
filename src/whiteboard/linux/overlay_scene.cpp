/*
 * Keeps the peers' pointers and click ripples and paints them with cairo. apply() takes in one
 * event, prune() drops finished ripples, and paint() draws what is left, ripples beneath pointers.
 * parts() and bounds() give the pixel rectangles the drawing is expected to cover, from the same
 * position test and label measurements as paint(), so a change to a shape's size has to be made on
 * both sides. Label text goes through LabelFont, which turns FreeType glyph outlines into cairo
 * paths; its face and advance cache change even in const methods, so one font must not be used by
 * two threads at once.
 */
#include "src/whiteboard/linux/overlay_scene.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "libs/base/utf8_text.h"

namespace libquorvane::whiteboard::linux {
namespace {

// The arrow's corners as offsets from the pointer position, with the tip at (0, 0). parts()
// repeats the extremes, 16.5 across and 30 down, as plain numbers, so both must change together.
constexpr std::array<std::pair<double, double>, 7> kArrow = {
    {{0, 0}, {0, 24}, {6, 19.5}, {10.5, 30}, {13.5, 28.5}, {9, 18}, {16.5, 18}}};
// Right and down from the pointer position to the start of the label's baseline, not to the corner
// of its box.
constexpr double kLabelOffset = 36;
constexpr double kLabelEm = 14;
constexpr double kLabelMargin = 3;
constexpr double kCornerRadius = 5;
// Pointers this far off any screen are not drawn: cairo's fixed-point paths cannot hold them.
constexpr double kLargestCoordinate = 1 << 20;

// FreeType returns null here when it was built without its error texts, so the number is the
// fallback.
std::string freetype_error(FT_Error error) {
  const char* text = FT_Error_String(error);
  return text ? text : "FreeType error " + std::to_string(error);
}

// NaN and infinity fail as well as large values, and 1,048,576 itself is already out. Measuring
// and painting both ask this, so a pointer that is skipped has neither bounds nor pixels.
bool drawable_position(float x, float y) {
  return std::isfinite(x) && std::isfinite(y) && std::fabs(x) < kLargestCoordinate &&
         std::fabs(y) < kLargestCoordinate;
}

// Alpha is the top byte and the colour is not premultiplied: 0xFF3366CC gives red 0.2, green 0.4,
// blue 0.8 at full opacity.
void set_argb(cairo_t* cr, std::uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

// A quadratic step as the cubic cairo draws.
void quad_to(cairo_t* cr, double x0, double y0, double qx, double qy, double x, double y) {
  // Both cubic control points lie two thirds of the way from an end to the quadratic one: ends 0
  // and 6 with control 3 give 2 and 4. cairo starts the curve at its current point, so (x0, y0)
  // must be that point.
  cairo_curve_to(cr, x0 + 2.0 / 3.0 * (qx - x0), y0 + 2.0 / 3.0 * (qy - y0),
                 x + 2.0 / 3.0 * (qx - x), y + 2.0 / 3.0 * (qy - y), x, y);
}

struct LabelBox {
  double left, top, right, bottom;
  // A box of zero width or height passes; NaN, infinite or inverted edges do not. Callers check
  // this before using the box as a path or as bounds.
  bool valid() const {
    const double big = std::numeric_limits<float>::max();
    return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) &&
           std::isfinite(bottom) && right >= left && bottom >= top && right - left < big &&
           bottom - top < big;
  }
};

// `s` turns font units into pixels. With 1000 units per em it is 0.014, so five advances of 600
// make 42 pixels. For a pointer at (100, 100) the baseline starts at (136, 136); ascender 800 and
// height 1000 then give a box from (133, 121.8) to (181, 141.8), margins included.
LabelBox label_box(const LabelFont& font, const ipc::Cursor& cursor, const std::u32string& text) {
  const double lx = cursor.x + kLabelOffset;
  const double ly = cursor.y + kLabelOffset;
  const double s = kLabelEm / font.units_per_em();
  double tw = 0;
  for (char32_t c : text)
    if (auto advance = font.advance(font.glyph(c))) tw += *advance * s;
  LabelBox box;
  box.left = lx - kLabelMargin;
  box.top = ly - font.ascender() * s - kLabelMargin;
  box.right = box.left + tw + 2 * kLabelMargin;
  box.bottom = box.top + font.height() * s + 2 * kLabelMargin;
  return box;
}

// Goes clockwise from the top edge. Each corner is a quadratic curve whose control point is the
// square corner itself, and each starts where the line before it ended, as quad_to needs.
void rounded_box(cairo_t* cr, const LabelBox& b) {
  const double r = kCornerRadius;
  cairo_new_path(cr);
  cairo_move_to(cr, b.left + r, b.top);
  cairo_line_to(cr, b.right - r, b.top);
  quad_to(cr, b.right - r, b.top, b.right, b.top, b.right, b.top + r);
  cairo_line_to(cr, b.right, b.bottom - r);
  quad_to(cr, b.right, b.bottom - r, b.right, b.bottom, b.right - r, b.bottom);
  cairo_line_to(cr, b.left + r, b.bottom);
  quad_to(cr, b.left + r, b.bottom, b.left, b.bottom, b.left, b.bottom - r);
  cairo_line_to(cr, b.left, b.top + r);
  quad_to(cr, b.left, b.top + r, b.left, b.top, b.left + r, b.top);
  cairo_close_path(cr);
}

void paint_label(cairo_t* cr, const LabelFont& font, const ipc::Cursor& cursor) {
  const std::u32string text = label_chars(cursor.text);
  const LabelBox box = label_box(font, cursor, text);
  const bool boxed = box.valid();
  if (boxed) {
    rounded_box(cr, box);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_fill(cr);
  }
  if (text.empty()) return;
  const double lx = cursor.x + kLabelOffset;
  const double ly = cursor.y + kLabelOffset;
  const double s = kLabelEm / font.units_per_em();
  cairo_new_path(cr);
  bool any = false;
  double pen = 0;
  // Collects all glyphs in one path, filled once at the end. The pen moves by the same advances
  // that label_box added up, so the text ends where the box expects it.
  for (char32_t c : text) {
    const unsigned glyph = font.glyph(c);
    // The call stands left of the || on purpose: with `any` first, the outlines after the first
    // visible glyph would be skipped.
    any = font.append_outline(cr, glyph, lx + pen, ly, s) || any;
    if (auto advance = font.advance(glyph)) pen += *advance * s;
  }
  // Text made of spaces alone leaves nothing to fill.
  if (!any) {
    cairo_new_path(cr);
    return;
  }
  if (boxed)
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
  else
    set_argb(cr, cursor.argb);
  cairo_fill(cr);
}

}  // namespace

// An empty rectangle must add nothing: taking its coordinates into the minimum and maximum would
// stretch the result towards them. This lets callers start from a default rectangle and add to it.
PixelRect PixelRect::united(const PixelRect& other) const {
  if (empty()) return other;
  if (other.empty()) return *this;
  return {std::min(x0, other.x0), std::min(y0, other.y0), std::max(x1, other.x1),
          std::max(y1, other.y1)};
}

// A rectangle wholly outside collapses: in a picture 100 wide, 120 to 130 becomes 100 to 100, and
// the default rectangle is returned. Width and height must not be negative, as std::clamp needs
// ordered limits.
PixelRect PixelRect::clipped(std::int64_t width, std::int64_t height) const {
  PixelRect r{std::clamp<std::int64_t>(x0, 0, width), std::clamp<std::int64_t>(y0, 0, height),
              std::clamp<std::int64_t>(x1, 0, width), std::clamp<std::int64_t>(y1, 0, height)};
  return r.empty() ? PixelRect{} : r;
}

struct LabelFont::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The advances read so far, by glyph (a face has at most 65,536 glyphs): a frame measures
  // every label for its bounds and again as it draws it.
  std::unordered_map<unsigned, std::optional<double>> advances;
  // The face goes first, because FT_Done_FreeType also frees the library's faces. The null checks
  // cover an open() that failed halfway.
  ~Impl() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

base::Result<std::unique_ptr<LabelFont>> LabelFont::open(const std::string& file, int index) {
  std::unique_ptr<LabelFont> font(new LabelFont);
  font->impl_ = std::make_unique<Impl>();
  if (FT_Error error = FT_Init_FreeType(&font->impl_->library))
    return base::make_error(freetype_error(error));
  if (FT_Error error = FT_New_Face(font->impl_->library, file.c_str(), index, &font->impl_->face))
    return base::make_error(freetype_error(error));
  // The em size is a divisor when labels are scaled, so zero is refused here. Bitmap-only fonts
  // are refused too, since labels are drawn from outlines.
  if (font->impl_->face->units_per_EM == 0 || !FT_IS_SCALABLE(font->impl_->face))
    return base::make_error("The font has no outlines: " + file);
  return font;
}

LabelFont::~LabelFont() = default;

double LabelFont::units_per_em() const { return impl_->face->units_per_EM; }
double LabelFont::ascender() const { return impl_->face->ascender; }
// The descender is normally negative, so subtracting it adds the depth below the baseline: 800 -
// (-200) = 1000 font units.
std::int16_t LabelFont::height() const {
  return static_cast<std::int16_t>(impl_->face->ascender - impl_->face->descender);
}
// A character the font lacks gives glyph 0, the font's missing-glyph shape, and not an error.
unsigned LabelFont::glyph(char32_t c) const { return FT_Get_Char_Index(impl_->face, c); }

// In font units. A glyph that fails to load is remembered as having no advance, so it is not tried
// again on each frame.
std::optional<double> LabelFont::advance(unsigned glyph) const {
  if (auto known = impl_->advances.find(glyph); known != impl_->advances.end())
    return known->second;
  std::optional<double> advance;
  if (!FT_Load_Glyph(impl_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
    advance = static_cast<double>(impl_->face->glyph->metrics.horiAdvance);
  impl_->advances.emplace(glyph, advance);
  return advance;
}

namespace {

// Passed through FreeType's callbacks while one glyph is decomposed. Font y points up and the
// picture's y down, so y is subtracted: with `oy` 136 and `s` 0.014, a point at 500 lands at 129.
// The last point is kept because a quadratic step needs its start; `any` records that something
// more than a move was added.
struct OutlineSink {
  cairo_t* cr;
  double ox, oy, s;
  double last_x = 0, last_y = 0;
  bool any = false;
  std::pair<double, double> map(const FT_Vector* v) const {
    return {ox + s * static_cast<double>(v->x), oy - s * static_cast<double>(v->y)};
  }
};

int outline_move(const FT_Vector* to, void* user) {
  auto& sink = *static_cast<OutlineSink*>(user);
  auto [x, y] = sink.map(to);
  // Closes the contour before this one; with no current point it does nothing. A non-zero return
  // from any of these callbacks would stop the decomposition.
  cairo_close_path(sink.cr);
  cairo_move_to(sink.cr, x, y);
  sink.last_x = x;
  sink.last_y = y;
  return 0;
}
int outline_line(const FT_Vector* to, void* user) {
  auto& sink = *static_cast<OutlineSink*>(user);
  auto [x, y] = sink.map(to);
  cairo_line_to(sink.cr, x, y);
  sink.last_x = x;
  sink.last_y = y;
  sink.any = true;
  return 0;
}
int outline_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto& sink = *static_cast<OutlineSink*>(user);
  auto [qx, qy] = sink.map(control);
  auto [x, y] = sink.map(to);
  quad_to(sink.cr, sink.last_x, sink.last_y, qx, qy, x, y);
  sink.last_x = x;
  sink.last_y = y;
  sink.any = true;
  return 0;
}
int outline_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto& sink = *static_cast<OutlineSink*>(user);
  auto [x1, y1] = sink.map(c1);
  auto [x2, y2] = sink.map(c2);
  auto [x, y] = sink.map(to);
  cairo_curve_to(sink.cr, x1, y1, x2, y2, x, y);
  sink.last_x = x;
  sink.last_y = y;
  sink.any = true;
  return 0;
}

}  // namespace

// Adds to the current path and leaves filling to the caller. The glyph is loaded again even when
// its advance is cached, because the face's slot holds only the glyph loaded last.
bool LabelFont::append_outline(cairo_t* cr, unsigned glyph, double ox, double oy, double s) const {
  if (FT_Load_Glyph(impl_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
    return false;
  FT_GlyphSlot slot = impl_->face->glyph;
  // A space has no contours and ends here, though its advance still counts.
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0) return false;
  static const FT_Outline_Funcs funcs = {
      outline_move, outline_line, outline_conic, outline_cubic, 0, 0};
  OutlineSink sink{cr, ox, oy, s};
  if (FT_Outline_Decompose(&slot->outline, &funcs, &sink)) return false;
  // outline_move closes a contour only when another follows, so the last one is closed here.
  cairo_close_path(cr);
  return sink.any;
}

base::Result<std::unique_ptr<LabelFont>> lookup_label_font() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return base::make_error("No monospace or sans-serif font found!");
  std::optional<base::Error> failure;
  for (const char* family : {"monospace", "sans-serif"}) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(400));
    FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
    // Both substitutions must come before the match: the first applies the user's configuration,
    // the second fills in what the pattern still leaves open.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) continue;
    FcChar8* file = nullptr;
    int index = 0;
    const bool has_file = FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file;
    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    // `file` points into the match, so the path is copied before the match is destroyed.
    std::string path = has_file ? reinterpret_cast<const char*>(file) : "";
    FcPatternDestroy(match);
    if (!has_file) continue;
    auto font = LabelFont::open(path, index);
    FcConfigDestroy(config);
    return font;
  }
  FcConfigDestroy(config);
  return base::make_error("No monospace or sans-serif font found!");
}

// Growth and fading finish half a second after the click: at 0.25 s `t` is 0.5, which gives half
// the radius and alpha 64. An age below zero counts as zero, so the radius is 0 and paint() skips
// the ripple.
std::optional<RippleLook> ripple_look(Clock::duration age) {
  if (age >= kRippleLifetime) return std::nullopt;
  float t = 0;
  if (age > Clock::duration::zero()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
    t = std::min(2.0f * (static_cast<float>(ns / 1'000'000'000) +
                         static_cast<float>(ns % 1'000'000'000) / 1e9f),
                 1.0f);
  }
  return RippleLook{kRippleMaxRadius * t, static_cast<int>((1.0f - t) * 128.0f)};
}

// Cuts by code points, not bytes, so no character is split. Measuring and painting both use it and
// therefore see the same text.
std::u32string label_chars(const std::string& text) {
  std::u32string chars = base::utf8_code_points(text);
  if (chars.size() > kMaxLabelChars) chars.resize(kMaxLabelChars);
  return chars;
}

OverlayScene::Change OverlayScene::apply(Pair pair, Clock::time_point now) {
  if (std::holds_alternative<ipc::custom_event::Exit>(pair.second.value)) return Change::kExit;
  if (std::holds_alternative<ipc::custom_event::Clear>(pair.second.value)) {
    cursors_.erase(pair.first);
    return Change::kRedraw;
  }
  // std::get throws for any other kind of event, so a new kind needs its own branch above.
  auto& cursor = std::get<ipc::custom_event::Cursor>(pair.second.value).value;
  if (cursor.btns != 0) {
    // Every event with a button set starts a ripple of its own. One is added per call, so dropping
    // the oldest one is enough to keep the limit. This has to come before the cursor is moved into
    // the map.
    ripples_.push_back({now, cursor.x, cursor.y});
    if (ripples_.size() > kMaxRipples) ripples_.pop_front();
  }
  cursors_.insert_or_assign(std::move(pair.first), std::move(cursor));
  return Change::kRedraw;
}

// Returns whether ripples remain, which is what keeps the frame loop going. One that starts after
// `now` is kept.
bool OverlayScene::prune(Clock::time_point now) {
  std::erase_if(ripples_, [now](const ClickRipple& r) {
    return r.started <= now && now - r.started >= kRippleLifetime;
  });
  return !ripples_.empty();
}

PixelRect OverlayScene::bounds(const LabelFont* font) const {
  std::vector<PixelRect> pieces;
  parts(font, pieces);
  PixelRect all;
  for (const PixelRect& piece : pieces) all = all.united(piece);
  return all;
}

void OverlayScene::parts(const LabelFont* font, std::vector<PixelRect>& out) const {
  out.clear();
  // Rounds outwards and adds 2 pixels for smoothed edges and the outline stroke: 10.3 to 26.8
  // becomes 8 to 29.
  auto around = [](double x0, double y0, double x1, double y1) {
    return PixelRect{static_cast<std::int64_t>(std::floor(x0)) - 2,
                     static_cast<std::int64_t>(std::floor(y0)) - 2,
                     static_cast<std::int64_t>(std::ceil(x1)) + 2,
                     static_cast<std::int64_t>(std::ceil(y1)) + 2};
  };
  for (const auto& r : ripples_) {
    if (!drawable_position(r.x, r.y)) continue;
    // Uses the full radius at any age, so the rectangle stays the same while the ripple grows.
    out.push_back(around(r.x - kRippleMaxRadius, r.y - kRippleMaxRadius, r.x + kRippleMaxRadius,
                         r.y + kRippleMaxRadius));
  }
  for (const auto& [key, c] : cursors_) {
    if (!drawable_position(c.x, c.y)) continue;
    out.push_back(around(c.x, c.y, c.x + 16.5, c.y + 30));
    if (!font) continue;
    const LabelBox box = label_box(*font, c, label_chars(c.text));
    if (!box.valid()) continue;
    // Glyphs may reach a little past their advance and below the descender.
    const double slack = kLabelEm;
    out.push_back(around(box.left - slack, box.top - slack, box.right + slack, box.bottom + slack));
  }
}

void OverlayScene::paint(cairo_t* cr, Clock::time_point now, const LabelFont* font) const {
  // The caller may have left another operator set, as paint_damage does after clearing; with
  // SOURCE, smoothed edges would replace what lies beneath instead of blending. The drawing state
  // is not put back here.
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  for (const auto& r : ripples_) {
    auto look = ripple_look(now - r.started);
    if (!look || look->radius <= 0 || !drawable_position(r.x, r.y)) continue;
    cairo_new_path(cr);
    cairo_arc(cr, r.x, r.y, look->radius, 0, 2 * M_PI);
    cairo_set_source_rgba(cr, 1, 64 / 255.0, 64 / 255.0, look->alpha / 255.0);
    cairo_fill(cr);
  }
  for (const auto& [key, c] : cursors_) {
    if (!drawable_position(c.x, c.y)) continue;
    cairo_new_path(cr);
    cairo_move_to(cr, c.x + kArrow[0].first, c.y + kArrow[0].second);
    for (std::size_t i = 1; i < kArrow.size(); ++i)
      cairo_line_to(cr, c.x + kArrow[i].first, c.y + kArrow[i].second);
    cairo_close_path(cr);
    set_argb(cr, c.argb);
    // Keeps the path so that the black outline follows the same arrow.
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_set_line_width(cr, 1);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_miter_limit(cr, 4);
    cairo_set_dash(cr, nullptr, 0, 0);
    cairo_stroke(cr);
    if (font) paint_label(cr, *font, c);
  }
}

base::Result<void> check_frame_size(std::uint32_t width, std::uint32_t height,
                                    std::size_t buffer_pixels) {
  if (width == 0 || height == 0)
    return base::make_error("Invalid window size, " + std::to_string(width) + "x" +
                            std::to_string(height));
  // The product is taken in 64 bits, since 65536 x 65536 would wrap to 0 in 32. A buffer larger
  // than the frame is accepted.
  if (width > 536870911u ||
      buffer_pixels < static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height))
    return base::make_error("Failed to create pixmap from buffer");
  return {};
}

}  // namespace libquorvane::whiteboard::linux
