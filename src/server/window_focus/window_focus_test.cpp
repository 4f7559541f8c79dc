#include "src/server/window_focus/window_focus.h"

#include <gtest/gtest.h>

#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::window_focus {
namespace {

using service::testing::RecordingSender;

vqz::DisplayInfo display(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  vqz::DisplayInfo info;
  info.x = x;
  info.y = y;
  info.width = width;
  info.height = height;
  return info;
}

const std::vector<vqz::DisplayInfo> kTwo{display(0, 0, 1920, 1080), display(1920, 0, 1280, 720)};

TEST(FocusedDisplayIndex, TheDisplayHoldingTheCentre) {
  struct Case {
    const char* what;
    std::optional<WindowGeometry> window;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases{
      {"no window", std::nullopt, std::nullopt},
      {"on the first", WindowGeometry{100, 100, 400, 300}, 0},
      {"centre on the second's left edge", WindowGeometry{1720, 0, 400, 300}, 1},
      {"centre one pixel left of it", WindowGeometry{1719, 0, 400, 300}, 0},
      {"odd size halves down", WindowGeometry{1919, 0, 3, 1}, 1},
      {"below the smaller display", WindowGeometry{2000, 800, 100, 100}, std::nullopt},
      {"left of the desktop", WindowGeometry{-500, 10, 100, 100}, std::nullopt},
      {"reaching in from the left", WindowGeometry{-100, 10, 400, 100}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(focused_display_index(kTwo, c.window), c.want);
  }
}

struct Driver {
  std::vector<vqz::DisplayInfo> displays = kTwo;
  std::optional<WindowGeometry> window;
  service::PlainServiceHandle handle = service::PlainServiceHandle::create("window_focus", false);
  service::PlainBody body =
      window_focus_body({[this] { return displays; }, [this] { return window; }});
  std::any state;
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();

  Driver() { handle.service()->subscribe(service::testing::subscriber_of(1, sender)); }
  void pass() { ASSERT_TRUE(body(handle, state)); }
  // What the framework does while nobody subscribes.
  void idle() { state = std::any{}; }
  std::vector<std::int32_t> sent() const {
    std::vector<std::int32_t> out;
    for (const auto& m : sender->messages()) out.push_back(m->misc().follow_current_display());
    return out;
  }
};

TEST(WindowFocusBody, OneThenZero) {
  Driver d;
  d.window = WindowGeometry{2000, 100, 200, 200};
  d.pass();
  d.pass();
  d.window = WindowGeometry{100, 100, 200, 200};
  d.pass();
  d.window = WindowGeometry{5000, 5000, 10, 10};  // off every display
  d.pass();
  d.window.reset();
  d.pass();
  EXPECT_EQ(d.sent(), (std::vector<std::int32_t>{1, 0}));
}

TEST(WindowFocusBody, ZeroAtStartAndAfterAnIdlePeriodIsNotSent) {
  Driver d;
  d.window = WindowGeometry{100, 100, 200, 200};
  d.pass();
  EXPECT_TRUE(d.sent().empty()) << "the loop starts at 0";
  d.idle();
  d.window = WindowGeometry{2000, 100, 200, 200};
  d.pass();
  EXPECT_TRUE(d.sent().empty()) << "recorded silently after nobody listened";
  d.window = WindowGeometry{100, 100, 200, 200};
  d.pass();
  EXPECT_EQ(d.sent(), (std::vector<std::int32_t>{0}));
}

TEST(WindowFocusBody, OneDisplayNeverSends) {
  Driver d;
  d.displays = {display(0, 0, 1920, 1080)};
  for (int i = 0; i < 3; ++i) {
    d.window = WindowGeometry{i * 700, 0, 100, 100};
    d.pass();
  }
  EXPECT_TRUE(d.sent().empty());
}

}  // namespace
}  // namespace libquorvane::server::window_focus
