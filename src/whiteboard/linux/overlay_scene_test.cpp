/*
 * Checks the overlay's drawing by painting small scenes into off-screen cairo images and reading
 * single pixels back, so no X server is needed. Events go into an OverlayScene through apply, a
 * Picture paints the scene at a chosen moment, and expected pixels are compared as premultiplied
 * ARGB32. Time is passed in as a value, so a ripple's age is set exactly instead of waited for.
 * The remaining tests cover plain functions: ripple look, label text, font lookup, frame size and
 * the rectangle around the displays. The tests that draw labels need a monospace or sans-serif
 * font on the machine.
 */
#include "src/whiteboard/linux/overlay_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "src/whiteboard/linux/overlay_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::whiteboard::linux {
namespace {

using namespace std::chrono_literals;

// With btns left at 0 the event only moves the pointer; a non-zero value also starts a ripple at
// the same place.
Pair cursor(std::string key, float x, float y, std::uint32_t argb, std::int32_t btns = 0,
            std::string text = "") {
  return {
      std::move(key),
      ipc::CustomEvent{ipc::custom_event::Cursor{ipc::Cursor{x, y, argb, btns, std::move(text)}}}};
}

// A scene painted into an image of its own, read back pixel by pixel.
struct Picture {
  // A new cairo image surface starts fully transparent, so a pixel that reads 0 later was not
  // painted.
  Picture(int w, int h) : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)) {
    cr = cairo_create(surface);
  }
  ~Picture() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  void paint(const OverlayScene& scene, Clock::time_point now, const LabelFont* font) {
    scene.paint(cr, now, font);
    // Cairo may hold back drawing, so the surface is flushed before its memory is read directly.
    cairo_surface_flush(surface);
  }
  std::uint32_t at(int x, int y) const {
    const auto* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The stride counts bytes, so the row offset is added to the byte pointer before the cast; x
    // then counts whole pixels.
    return reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
  }
  template <class Match>
  int count_if(Match match) const {
    int n = 0;
    for (int y = 0; y < cairo_image_surface_get_height(surface); ++y)
      for (int x = 0; x < cairo_image_surface_get_width(surface); ++x) n += match(at(x, y));
    return n;
  }
  int count(std::uint32_t pixel) const {
    return count_if([pixel](std::uint32_t p) { return p == pixel; });
  }
  cairo_surface_t* surface;
  cairo_t* cr;
};

TEST(RippleLookTest, GrowsToHalfTheLargestRadiusAtAQuarterSecondAndEndsAtHalf) {
  struct Case {
    Clock::duration age;
    std::optional<std::pair<double, int>> look;
  };
  // Radius and alpha run linearly over 500 ms: at 250 ms half the time is gone, giving 45 × 0.5 =
  // 22.5 and 128 × 0.5 = 64. A negative age counts as 0, one nanosecond before the end the alpha
  // has already reached 0, and at exactly 500 ms there is no ripple left.
  for (const Case& c : {Case{0ns, {{0.0, 128}}}, Case{250ms, {{22.5, 64}}}, Case{-1s, {{0.0, 128}}},
                        Case{499'999'999ns, {{45.0 * 0.999999998, 0}}}, Case{500ms, std::nullopt},
                        Case{3s, std::nullopt}}) {
    auto look = ripple_look(c.age);
    ASSERT_EQ(look.has_value(), c.look.has_value()) << c.age.count();
    if (!look) continue;
    EXPECT_NEAR(look->radius, c.look->first, 1e-3) << c.age.count();
    EXPECT_EQ(look->alpha, c.look->second) << c.age.count();
  }
}

TEST(OverlaySceneTest, RippleIsLightRedAtAlphaSixtyFourAQuarterSecondAfterTheClick) {
  OverlayScene scene;
  const auto t0 = Clock::now();
  scene.apply(cursor("k", 60, 60, 0xFF00FF00, 1), t0);
  // The same key without a click replaces the pointer but leaves the ripple at (60, 60), so the
  // arrow lies outside the 120 × 120 picture and cannot cover the pixels read below.
  scene.apply(cursor("k", 500, 500, 0xFF00FF00, 0), t0);  // the arrow elsewhere
  Picture picture(120, 120);
  picture.paint(scene, t0 + 250ms, nullptr);
  // Premultiplied (255, 64, 64) at 64/255.
  const std::uint32_t inside = picture.at(60 + 20, 60);
  // Premultiplying gives red 255 × 64 / 255 = 64 and green and blue 64 × 64 / 255 ≈ 16; the
  // tolerance of 1 absorbs rounding.
  EXPECT_EQ(inside >> 24, 64u);
  EXPECT_NEAR((inside >> 16) & 0xFF, 64, 1);
  EXPECT_NEAR((inside >> 8) & 0xFF, 16, 1);
  EXPECT_NEAR(inside & 0xFF, 16, 1);
  EXPECT_EQ(picture.at(60 + 24, 60), 0u);  // past 22.5
  // prune ends a ripple at the same instant as ripple_look, at 500 ms and not after it.
  EXPECT_TRUE(scene.prune(t0 + 499ms));
  EXPECT_FALSE(scene.prune(t0 + 500ms));
}

TEST(OverlaySceneTest, ArrowInThePeersColourWithABlackOutline) {
  struct Case {
    std::uint32_t argb;
    std::uint32_t fill;  // premultiplied
  };
  // The second colour is half transparent: its red 0xFF times 0x80 / 0xFF is stored as 0x80, which
  // is why the fill differs from the event's colour.
  for (const Case& c : {Case{0xFF0000FF, 0xFF0000FF}, Case{0x80FF0000, 0x80800000}}) {
    OverlayScene scene;
    scene.apply(cursor("k", 10, 10, c.argb), Clock::now());
    Picture picture(60, 60);
    picture.paint(scene, Clock::now(), nullptr);
    EXPECT_EQ(picture.at(13, 25), c.fill);
    // The left edge runs down x = 10: half its stroke lies on the column left of it.
    const std::uint32_t edge = picture.at(9, 25);
    // The stroke covers this column only in part, so its alpha gets a lower bound instead of an
    // exact value; colour bits of zero mean black at whatever alpha.
    EXPECT_GT(edge >> 24, 100u);
    EXPECT_EQ(edge & 0xFFFFFF, 0u);
    EXPECT_EQ(picture.at(8, 25), 0u);
    EXPECT_EQ(picture.at(30, 12), 0u);  // right of the arrow
  }
}

TEST(OverlaySceneTest, LabelIsBlackTextOnAWhiteBoxAndArrowsOnlyWithoutAFont) {
  auto font = lookup_label_font();
  ASSERT_TRUE(font) << font.error().message();
  OverlayScene scene;
  scene.apply(cursor("k", 10, 10, 0xFF0000FF, 0, "ann"), Clock::now());
  Picture picture(160, 100);
  picture.paint(scene, Clock::now(), font->get());
  // Scales font units to a 14 pixel em. With an ascender of 0.8 em, for example, the text rises
  // 11.2 pixels, the box starts at 10 + 36 − 11.2 − 3 = 31.8, and ceil picks 32, the first row the
  // box covers completely.
  const double s = 14.0 / (*font)->units_per_em();
  const int top = static_cast<int>(std::ceil(10 + 36 - (*font)->ascender() * s - 3));
  EXPECT_EQ(picture.at(10 + 33 + 3, top + 1), 0xFFFFFFFFu);  // the margin above the text
  // Dark glyph pixels on the box, right of the arrow.
  int dark = 0;
  for (int y = top; y < top + 20; ++y)
    for (int x = 10 + 33; x < 10 + 33 + 40; ++x) {
      const std::uint32_t p = picture.at(x, y);
      // Blue and green must both be low, so neither the white box nor its lighter antialiased
      // pixels count as text.
      dark += (p >> 24) == 0xFF && (p & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60;
    }
  EXPECT_GT(dark, 20);
  Picture bare(160, 100);
  bare.paint(scene, Clock::now(), nullptr);
  // Without a font the box is left out together with the text, so no white pixel remains.
  EXPECT_EQ(bare.count(0xFFFFFFFF), 0);
  // An empty text still has its box, 6 pixels wide.
  OverlayScene empty;
  empty.apply(cursor("k", 10, 10, 0xFF0000FF, 0, ""), Clock::now());
  Picture boxed(160, 100);
  boxed.paint(empty, Clock::now(), font->get());
  // The box runs from x = 43 to 49, so 46 lies inside it and 51 lies past its right edge.
  EXPECT_EQ(boxed.at(10 + 36, top + 4), 0xFFFFFFFFu);
  EXPECT_EQ(boxed.at(10 + 41, top + 4), 0u);
}

TEST(OverlaySceneTest, ACharacterTheFontLacksIsDrawnAsGlyphZero) {
  auto font = lookup_label_font();
  ASSERT_TRUE(font) << font.error().message();
  const auto dark_on_the_label = [&](const std::string& text) {
    OverlayScene scene;
    scene.apply(cursor("k", 10, 10, 0xFF0000FF, 0, text), Clock::now());
    Picture picture(160, 100);
    picture.paint(scene, Clock::now(), font->get());
    int dark = 0;
    for (int y = 0; y < 100; ++y)
      for (int x = 10 + 33; x < 160; ++x) {
        const std::uint32_t p = picture.at(x, y);
        dark += (p >> 24) == 0xFF && (p & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60;
      }
    return dark;
  };
  // An empty label yields no dark pixel, so whatever is counted for the next text comes from its
  // glyph and not from the box or the arrow.
  EXPECT_EQ(dark_on_the_label(""), 0);
  EXPECT_GT(dark_on_the_label("\xF4\x8F\xBF\xBD"), 10);  // U+10FFFD, in no font
}

TEST(OverlaySceneTest, EventsReplaceClearAndEndAndKeepTheNewestRipples) {
  OverlayScene scene;
  const auto now = Clock::now();
  EXPECT_EQ(scene.apply(cursor("a", 1, 1, 0xFF000000), now), OverlayScene::Change::kRedraw);
  scene.apply(cursor("a", 2, 2, 0xFF000000), now);
  scene.apply(cursor("", 3, 3, 0xFF000000, -7), now);  // the empty key is a sender too
  // Two events for "a" share one entry and the empty key adds the second.
  ASSERT_EQ(scene.cursors().size(), 2u);
  EXPECT_EQ(scene.cursors().at("a").x, 2);
  EXPECT_EQ(scene.ripples().size(), 1u);  // any non-zero btns is a click
  // Clearing a key that has no pointer changes nothing.
  scene.apply({"nobody", ipc::CustomEvent{ipc::custom_event::Clear{}}}, now);
  scene.apply({"a", ipc::CustomEvent{ipc::custom_event::Clear{}}}, now);
  EXPECT_EQ(scene.cursors().size(), 1u);
  // With the ripple of the empty key this makes 71 clicks. The newest 64 stay, those at x = 6 to
  // 69, so the front one is at 70 − 64 = 6.
  for (int i = 0; i < 70; ++i) scene.apply(cursor("b", static_cast<float>(i), 0, 0, 1), now);
  ASSERT_EQ(scene.ripples().size(), kMaxRipples);
  EXPECT_EQ(scene.ripples().front().x, 70.0f - kMaxRipples);
  EXPECT_EQ(scene.apply({"x", ipc::CustomEvent{ipc::custom_event::Exit{}}}, now),
            OverlayScene::Change::kExit);
}

TEST(OverlaySceneTest, PositionsNoScreenHoldAreSkippedAndTheRestIsDrawn) {
  auto font = lookup_label_font();
  ASSERT_TRUE(font);
  OverlayScene scene;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const auto now = Clock::now();
  // The first two events also click, so both an arrow and a ripple get a position that is not
  // finite; the third is finite but far beyond any pixel coordinate.
  scene.apply(cursor("nan", nan, 5, 0xFFFF0000, 1, "x"), now);
  scene.apply(cursor("inf", 5, -inf, 0xFFFF0000, 1, "x"), now);
  scene.apply(cursor("far", 3e38f, 3e38f, 0xFFFF0000, 0, "x"), now);
  scene.apply(cursor("ok", 10, 10, 0xFF0000FF), now);
  Picture picture(60, 60);
  picture.paint(scene, now + 100ms, font->get());
  EXPECT_EQ(picture.at(13, 25), 0xFF0000FFu);
  // The skipped positions must not widen the bounds either; only the pointer at (10, 10) counts.
  const PixelRect bounds = scene.bounds(font->get());
  EXPECT_LT(bounds.x1, 200);
  // A cairo context keeps its first error and then draws nothing more, so success here covers the
  // whole paint.
  EXPECT_EQ(cairo_status(picture.cr), CAIRO_STATUS_SUCCESS);
}

TEST(LabelCharsTest, CutAtSixtyFourCharactersWithBrokenBytesReplaced) {
  EXPECT_EQ(label_chars(std::string(100, 'a')).size(), 64u);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" would be
  // read as part of \xfe. Each of the two broken bytes becomes its own U+FFFD.
  EXPECT_EQ(label_chars("\xff\xfe"
                        "b"),
            std::u32string(U"\uFFFD\uFFFD"
                           "b"));
  EXPECT_EQ(label_chars("Jürgen"), U"Jürgen");
}

TEST(LookupLabelFontTest, NoFontAtAllIsTheNamedError) {
  test_support::TempDir dir;
  // This configuration names no font directory, so neither family has a font to match.
  const auto conf = dir.path() / "fonts.conf";
  { std::ofstream(conf) << "<?xml version=\"1.0\"?><fontconfig></fontconfig>\n"; }
  test_support::ScopedEnv env({{"FONTCONFIG_FILE", conf.string()}});
  auto font = lookup_label_font();
  ASSERT_FALSE(font);
  EXPECT_EQ(font.error().message(), "No monospace or sans-serif font found!");
}

TEST(CheckFrameSizeTest, ZeroSizesAndShortBuffersAreRefused) {
  struct Case {
    std::uint32_t w, h;
    std::size_t pixels;
    std::string error;
  };
  // In the third case a row takes 536870912 × 4 = 2^31 bytes, one more than a signed 32-bit stride
  // can hold, while the buffer is large enough, so only the row length refuses it. The last two
  // cases stand on either side of the exact need of 100 × 100 pixels.
  for (const Case& c :
       {Case{0, 1080, 0, "Invalid window size, 0x1080"},
        Case{1920, 0, 0, "Invalid window size, 1920x0"},
        Case{536870912, 1, std::size_t{1} << 40, "Failed to create pixmap from buffer"},
        Case{100, 100, 9999, "Failed to create pixmap from buffer"}, Case{100, 100, 10000, ""}}) {
    auto checked = check_frame_size(c.w, c.h, c.pixels);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

TEST(DisplaysRectTest, BoundingRectangleOfEveryDisplay) {
  struct Case {
    std::vector<DisplayBox> displays;
    std::int32_t left, top, right, bottom;
  };
  // The first pair spans 1920 + 1280 = 3200 across and takes the taller height, 1080. The second
  // has a display left of the origin, so left is negative and the width is 1920 − (−1280) = 3200.
  for (const Case& c : {Case{{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}, 0, 0, 3200, 1080},
                        Case{{{-1280, 0, 1280, 1024}, {0, 0, 1920, 1080}}, -1280, 0, 1920, 1080},
                        Case{{{0, 0, 1280, 800}}, 0, 0, 1280, 800}}) {
    const DisplayRect r = displays_rect(c.displays);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.top, c.top);
    EXPECT_EQ(r.right - r.left, c.right - c.left);
    EXPECT_EQ(r.bottom, c.bottom);
  }
}

}  // namespace
}  // namespace libquorvane::whiteboard::linux
