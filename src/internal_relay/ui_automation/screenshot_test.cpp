// ctest-label: integration
#include "src/internal_relay/ui_automation/screenshot.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "libs/pixora/src/common/display_list.h"
#include "src/internal_relay/ui_automation/window_list.h"
#include "src/internal_relay/ui_automation/x11_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xorg_dummy.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation {
namespace {

using server::interfaces::CaptureReply;
using server::interfaces::CaptureReplySender;
using server::interfaces::CaptureRequest;

TEST(ScreenshotPlacementTest, DisplayClippingAndNoDisplay) {
  // The displays touch at x = 1920, so one rectangle can lie on both.
  const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 720}};
  // Wholly on the second display.
  auto p = place_on_display({2000, 100, 400, 300}, two);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->display, 1u);
  // The crop is relative to the display: 2000 - 1920 = 80 across, while y stays 100 because both
  // displays start at 0.
  EXPECT_EQ(p->crop, (Rect{80, 100, 400, 300}));
  EXPECT_EQ(p->clipped, std::nullopt);
  // Straddling: 300 × 400 on the first, 500 × 400 on the second.
  p = place_on_display({1620, 100, 800, 400}, two);
  ASSERT_TRUE(p);
  // The larger part decides: 500 × 400 = 200000 pixels on the second display against 300 × 400 =
  // 120000 on the first.
  EXPECT_EQ(p->display, 1u);
  EXPECT_EQ(p->crop, (Rect{0, 100, 500, 400}));
  // Insets run left, top, right, bottom. The target starts at 1620 and the display at 1920, so 300
  // are lost on the left.
  EXPECT_EQ(p->clipped, (Insets{300, 0, 0, 0}));
  // Off the bottom of the first.
  p = place_on_display({10, 1000, 100, 200}, two);
  ASSERT_TRUE(p);
  // The bottom edge is 1000 + 200 = 1200 on a display 1080 high, which cuts off 120.
  EXPECT_EQ(p->clipped, (Insets{0, 0, 0, 120}));
  // The keys appear in alphabetical order because nlohmann::json sorts object keys by default, so
  // the dumped text is stable.
  EXPECT_EQ(insets_to_json(*p->clipped).dump(), R"({"bottom":120,"left":0,"right":0,"top":0})");
  // A minimised window parked outside every display.
  EXPECT_EQ(place_on_display({-32000, -32000, 300, 200}, two), std::nullopt);
}

TEST(ScreenshotPlacementTest, CropsScaleToTheImagesPixels) {
  // 1920 × 1080 desktop pixels in a 3840 × 2160 picture: doubled.
  EXPECT_EQ(scale_crop_to_image({80, 100, 400, 300}, 1920, 1080, 3840, 2160),
            (Rect{160, 200, 800, 600}));
  EXPECT_EQ(scale_crop_to_image({80, 100, 400, 300}, 1920, 1080, 1920, 1080),
            (Rect{80, 100, 400, 300}));
  // The left edge is 2 * 1 / 4, truncated to 0, and the right edge 2 * 4 / 4 = 2, so the crop
  // grows to the whole picture.
  EXPECT_EQ(scale_crop_to_image({1, 1, 3, 3}, 4, 4, 2, 2), (Rect{0, 0, 2, 2}));
  // Beyond the picture: clamped, and nothing left is none.
  EXPECT_EQ(scale_crop_to_image({1800, 0, 400, 10}, 1920, 1080, 1920, 1080),
            (Rect{1800, 0, 120, 10}));
  // Both edges clamp to 1920, which leaves a width of zero.
  EXPECT_EQ(scale_crop_to_image({1920, 0, 10, 10}, 1920, 1080, 1920, 1080), std::nullopt);
  EXPECT_EQ(scale_crop_to_image({0, 0, 0, 10}, 1920, 1080, 1920, 1080), std::nullopt);
  // Tiny or empty displays divide by 1; huge values stay in 64 bits.
  EXPECT_EQ(scale_crop_to_image({0, 0, 1, 1}, 0, 1, 5, 5), (Rect{0, 0, 5, 5}));
  // The edges saturate at 2147483647 before scaling; times 16384 that no longer fits 32 bits, and
  // the quotient is clamped to the picture's side.
  EXPECT_EQ(scale_crop_to_image({0, 0, 2147483647, 2147483647}, 2, 2, 16384, 16384),
            (Rect{0, 0, 16384, 16384}));
}

// A frame of `width` × `height` in small blocks of colour.
base::image::RgbaImage blocks(std::size_t width, std::size_t height) {
  base::image::RgbaImage image{width, height, std::vector<std::uint8_t>(width * height * 4)};
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image.pixels[(y * width + x) * 4];
      // Red changes every 3 columns, green every 2 rows and blue with each step, so a cut that is
      // off by a single pixel shows up. Values wrap at 256: at x = 21 red is 7 * 37 = 259, stored
      // as 3.
      p[0] = static_cast<std::uint8_t>(x / 3 * 37);
      p[1] = static_cast<std::uint8_t>(y / 2 * 53);
      p[2] = static_cast<std::uint8_t>((x + y) * 11);
      p[3] = 255;
    }
  }
  return image;
}

std::vector<std::uint8_t> png_of(const base::image::RgbaImage& image) {
  return base::image::encode_png(image.pixels, image.width, image.height).value();
}

// Stands in for the video side of a CaptureRequester. It records the requests and then refuses,
// answers at once, or holds the sender. The callback captures `this`, so the object must outlive
// the job built from it.
struct FakeVideo {
  // What the video service does with the request; none: keeps the sender and never answers.
  std::function<void(CaptureReplySender&)> answer;
  std::vector<std::pair<std::size_t, std::string>> requests;
  // Holding the sender keeps the channel open, so the capture waits until its deadline; dropping
  // it would end the wait early.
  std::vector<CaptureReplySender> kept;
  bool watched = true;
  CaptureRequester requester() {
    return [this](std::size_t display, CaptureRequest request, CaptureReplySender reply) {
      // Recorded before the `watched` check, so refused requests are listed as well.
      requests.emplace_back(display, request.id);
      if (!watched) return false;
      if (answer) {
        answer(reply);
      } else {
        kept.push_back(std::move(reply));
      }
      return true;
    };
  }
};

// Builds a job whose sleeps return at once. The clock stays the real one unless a test replaces
// it, so a test that never gets an answer must supply its own.
ScreenshotJob job_for(FakeVideo& video, Rect frame, Rect target, std::vector<Rect> displays) {
  ScreenshotJob job;
  job.window = 77;
  job.frame = frame;
  job.target = target;
  job.displays = std::move(displays);
  job.request = video.requester();
  // Produces the request id "uia-9" that the tests expect and put in their replies.
  job.request_id = 9;
  job.sleep = [](auto) {};
  return job;
}

// The display is 1920 × 1080 but its frame is 3840 × 2160, so the crop {80, 100, 400, 300} on
// display 1 becomes {160, 200, 800, 600} in the picture.
TEST(CaptureWindowScreenshotTest, AScaledFrameIsCutAtTheWindowAndReturnedAsRgb) {
  const auto frame = blocks(3840, 2160);
  FakeVideo video;
  video.answer = [&](CaptureReplySender& reply) {
    reply.send(CaptureReply{"uia-9", "", png_of(frame)});
  };
  // The target lies inside a larger frame, as an element does in its window. The reported
  // rectangle is relative to that frame: 2000 - 1970 = 30 and 100 - 90 = 10.
  auto job = job_for(video, {1970, 90, 420, 330}, {2000, 100, 400, 300},
                     {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}});
  job.element = 5;
  const auto out = capture_window_screenshot(job);
  ASSERT_EQ(out.failure, std::nullopt);
  EXPECT_EQ(video.requests, (std::vector<std::pair<std::size_t, std::string>>{{1, "uia-9"}}));
  EXPECT_EQ(
      out.result.dump(),
      R"({"clipped":null,"display":1,"element":"e5","height":600,"rect":{"height":300,"width":400,"x":30,"y":10},"width":800,"window":"w77"})");
  const auto png = base::image::decode_png_rgba(out.png);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 800u);
  ASSERT_EQ(png->height, 600u);
  // Samples every 13th row and 7th column, which keeps the comparison short while still reaching
  // across the whole cut.
  for (std::size_t y = 0; y < 600; y += 13) {
    for (std::size_t x = 0; x < 800; x += 7) {
      // The cut starts at row 200 and column 160 of the 3840 pixels wide frame.
      const std::uint8_t* want = &frame.pixels[((200 + y) * 3840 + 160 + x) * 4];
      const std::uint8_t* got = &png->pixels[(y * 800 + x) * 4];
      ASSERT_EQ(std::vector(got, got + 3), std::vector(want, want + 3)) << x << "," << y;
    }
  }
  // 8-bit RGB without alpha: colour type 2 in the header.
  ASSERT_GT(out.png.size(), 26u);
  // A PNG starts with an 8-byte signature, then 4 bytes of length, 4 of chunk type and 4 each for
  // width and height, so the bit depth is byte 24 and the colour type byte 25.
  EXPECT_EQ(out.png[24], 8);
  EXPECT_EQ(out.png[25], 2);
}

TEST(CaptureWindowScreenshotTest, FailuresAnswerTheirTexts) {
  const std::vector<Rect> one{{0, 0, 64, 48}};
  const Rect w{0, 0, 32, 24};
  // `video` sets up the fake before the run, and `target` varies while the window frame stays the
  // same. The cases follow the order of the steps in capture_window_screenshot.
  struct Case {
    std::string name;
    std::function<void(FakeVideo&)> video;
    Rect target;
    std::string text;
  } const cases[] = {
      {"off every display",
       [](FakeVideo&) {},
       {-500, -500, 10, 10},
       "Das Fenster liegt auf keinem Bildschirm dieser Sitzung. Es ist vielleicht minimiert."},
      {"not watched", [](FakeVideo& v) { v.watched = false; }, w,
       "Der Bildschirm 0 wird in dieser Pelvantor nicht übertragen. Zeigen Sie ihn im "
       "Pelvantorfenster an oder verschieben Sie das Fenster auf einen übertragenen Bildschirm."},
      {"sender gone", [](FakeVideo& v) { v.answer = [](CaptureReplySender& r) { r = {}; }; }, w,
       "Die Bildschirmaufnahme ist ausgeblieben."},
      {"msg",
       [](FakeVideo& v) {
         // A non-empty error is reported before the picture is looked at, so an empty image does
         // not hide the message.
         v.answer = [](CaptureReplySender& r) { r.send(CaptureReply{"uia-9", "kein Bild", {}}); };
       },
       w, "Die Bildschirmaufnahme ist fehlgeschlagen: kein Bild"},
      {"not an image",
       [](FakeVideo& v) {
         v.answer = [](CaptureReplySender& r) { r.send(CaptureReply{"uia-9", "", {1, 2, 3}}); };
       },
       w, "Die Bildschirmaufnahme ist ungültig."},
      {"picture too small",
       [](FakeVideo& v) {
         // One pixel stands for a 64 × 48 display: the horizontal edges are 1 * 40 / 64 and 1 * 50
         // / 64, both 0, so nothing is left to cut.
         v.answer = [](CaptureReplySender& r) {
           r.send(CaptureReply{"uia-9", "", png_of(blocks(1, 1))});
         };
       },
       {40, 30, 10, 10},
       "Der Ausschnitt liegt außerhalb der Bildschirmaufnahme."},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that no answer or `watched` flag carries over.
    FakeVideo video;
    c.video(video);
    const auto out = capture_window_screenshot(job_for(video, w, c.target, one));
    EXPECT_EQ(out.failure, c.text) << c.name;
    EXPECT_TRUE(out.png.empty()) << c.name;
  }
}

TEST(CaptureWindowScreenshotTest, TheWaitLastsThirtySecondsOrTheLongerBudget) {
  // The first number is the job's budget in seconds, the second the expected wait: 5 is raised to
  // the minimum of 30, while 60 is kept.
  for (const auto& [budget, waited] : {std::pair{5, 30}, std::pair{60, 60}}) {
    FakeVideo video;  // keeps the sender, never answers
    auto job = job_for(video, {0, 0, 10, 10}, {0, 0, 10, 10}, {{0, 0, 64, 48}});
    job.time_budget = std::chrono::seconds(budget);
    // Time moves only when the job sleeps, so the test takes no real time and the total can be
    // compared exactly: 30 seconds are 1500 polls of 20 ms, with no remainder.
    auto now = std::chrono::steady_clock::time_point{};
    std::chrono::milliseconds slept{0};
    job.now = [&] { return now; };
    job.sleep = [&](std::chrono::milliseconds ms) {
      slept += ms;
      now += ms;
    };
    EXPECT_EQ(capture_window_screenshot(job).failure, "Die Bildschirmaufnahme ist ausgeblieben.");
    // 150 ms before the request, then 20 ms polls up to the deadline.
    EXPECT_EQ(slept, std::chrono::milliseconds(150) + std::chrono::seconds(waited));
  }
}

TEST(CaptureWindowScreenshotTest, AnAnswerFromAnotherThreadIsTaken) {
  FakeVideo video;
  std::thread late;
  video.answer = [&](CaptureReplySender& reply) {
    // The sender moves into the thread, which keeps the channel open after the callback has
    // returned.
    late = std::thread([r = std::move(reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r.send(CaptureReply{"uia-9", "", png_of(blocks(64, 48))});
    });
  };
  auto job = job_for(video, {0, 0, 10, 10}, {2, 3, 10, 10}, {{0, 0, 64, 48}});
  // Real pauses are needed here, since the answer comes from a thread running in real time.
  job.sleep = real_sleep;
  const auto out = capture_window_screenshot(job);
  // Must be joined before `late` is destroyed; destroying a joinable std::thread terminates the
  // program.
  late.join();
  EXPECT_EQ(out.failure, std::nullopt);
  EXPECT_EQ(out.result["width"], 10);
}

// The crop of a real X screen, taken as the video service would (GetImage of the root), equals
// GetImage of the window's own rectangle.
TEST(CaptureWindowScreenshotTest, TheRgbCropEqualsGetImageOfTheWindow) {
  auto xvfb = test_support::Xvfb::start({.width = 640, .height = 480, .depth = 24});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  test_support::ScopedEnv env((*xvfb)->env());
  testing::TestClient client;
  const xcb_window_t w = client.create_window(37, 41, 203, 151);
  client.paint_blocks(w, 203, 151);

  auto get_image = [&](xcb_drawable_t d, std::int16_t x, std::int16_t y, std::uint16_t width,
                       std::uint16_t height) {
    // Plane mask ~0u asks for all planes. The reply is allocated by xcb and must be released with
    // free, which happens after the pixels are copied.
    auto* reply = xcb_get_image_reply(
        client.raw(),
        xcb_get_image(client.raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, d, x, y, width, height, ~0u),
        nullptr);
    EXPECT_NE(reply, nullptr);
    // 32 bits a pixel, B G R x.
    base::image::RgbaImage image{width, height, {}};
    const std::uint8_t* data = xcb_get_image_data(reply);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
      // Swaps blue and red into RGBA order and sets alpha to 255, because the fourth byte from the
      // server carries no alpha.
      image.pixels.insert(image.pixels.end(), {data[i * 4 + 2], data[i * 4 + 1], data[i * 4], 255});
    }
    std::free(reply);
    return image;
  };
  // Both pictures are taken before the capture runs, with nothing drawn in between, so they show
  // the same content.
  const auto screen = get_image(client.root(), 0, 0, 640, 480);
  const auto window = get_image(w, 0, 0, 203, 151);

  FakeVideo video;
  video.answer = [&](CaptureReplySender& r) { r.send(CaptureReply{"uia-9", "", png_of(screen)}); };
  const auto out = capture_window_screenshot(
      job_for(video, {37, 41, 203, 151}, {37, 41, 203, 151}, {{0, 0, 640, 480}}));
  ASSERT_EQ(out.failure, std::nullopt);
  const auto png = base::image::decode_png_rgba(out.png);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 203u);
  ASSERT_EQ(png->height, 151u);
  // Whole pixel vectors can be compared, alpha included, because the decoded RGB picture comes out
  // opaque and get_image wrote 255 as well.
  EXPECT_EQ(png->pixels, window.pixels);
}

// Two RandR monitors of a real Xorg as the capture lists them: a window on the second is on
// display 1, one across the edge is clipped at the larger part's display.
TEST(TwoMonitorsTest, WindowsAreOnTheDisplayThatShowsMostOfThem) {
  auto xorg = test_support::XorgDummy::start();
  ASSERT_TRUE(xorg) << xorg.error().message();
  ASSERT_TRUE((*xorg)->add_second_monitor());
  test_support::ScopedEnv env((*xorg)->env());
  auto listed = pixora::common::display_list_all();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<server::interfaces::DisplayRect> server_list;
  // Converts the capture library's own entries in their listed order, so the indexes match those
  // of the capture.
  for (const auto& d : *listed) {
    const auto [x, y] = pixora::common::display_origin(d);
    server_list.push_back({x, y, static_cast<std::int32_t>(pixora::common::display_width(d)),
                           static_cast<std::int32_t>(pixora::common::display_height(d))});
  }
  const auto displays = display_rects(server_list);
  ASSERT_EQ(displays.size(), 2u);
  // The listing order of the monitors is not assumed; the second one is recognised by its origin
  // at x = 1920.
  const std::size_t second = displays[0].x == 1920 ? 0 : 1;
  ASSERT_EQ(displays[second], (Rect{1920, 0, 1280, 720}));

  testing::TestClient client;
  const xcb_window_t on_second = client.create_window(2000, 100, 400, 300);
  const xcb_window_t across = client.create_window(1620, 100, 800, 400);
  testing::FakeWindowManager wm(false);
  // The stacking is given from bottom to top, while x11_list_windows starts with the topmost
  // window, so windows[0] is `across` and windows[1] is `on_second`.
  wm.set_stacking({on_second, across});
  const auto windows = x11_list_windows();
  ASSERT_EQ(windows.size(), 2u);
  ProcessNameCache names;
  EXPECT_EQ(window_json(windows[1], displays, names, {})["display"], second);
  EXPECT_EQ(window_json(windows[0], displays, names, {})["display"], second);
  const auto placed = place_on_display(windows[0].rect, displays);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->display, second);
  // The window starts at 1620 and the display at 1920, so 300 are cut off on the left.
  EXPECT_EQ(placed->clipped, (Insets{300, 0, 0, 0}));
}

}  // namespace
}  // namespace libquorvane::internal_relay::ui_automation
