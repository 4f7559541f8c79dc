#include "src/server/display_service/display_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/service/fake_message_sender.h"

namespace libquorvane::server::display_service {
namespace {

using namespace std::chrono_literals;
using pixora::common::Display;
using pixora::common::X11Display;
using pixora::wayland::DesktopRect;
using pixora::wayland::WaylandDisplayInfo;
using service::testing::RecordingSender;

class FakeCapturable final : public pixora::common::WaylandCapturable {
 public:
  FakeCapturable(std::int32_t x, std::uint32_t width, std::uint32_t height,
                 std::uint32_t logical_width)
      : x_(x), width_(width), height_(height), logical_width_(logical_width) {}
  std::int32_t x() const override { return x_; }
  std::int32_t y() const override { return 0; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t logical_width() const override { return logical_width_; }
  base::Result<std::unique_ptr<pixora::common::Capturer>> open() const override {
    return std::unexpected(base::Error("not in this test"));
  }

 private:
  std::int32_t x_;
  std::uint32_t width_, height_, logical_width_;
};

Display x11(std::string name, std::int16_t x, std::uint16_t width, std::uint16_t height) {
  X11Display display;
  display.name = std::move(name);
  display.x = x;
  display.width = width;
  display.height = height;
  return display;
}

Display wayland(std::int32_t x, std::uint32_t width, std::uint32_t height, std::uint32_t logical) {
  return std::make_shared<const FakeCapturable>(x, width, height, logical);
}

class NoSleep final : public service::Sleeper {
 public:
  void sleep(std::chrono::nanoseconds) override { std::this_thread::sleep_for(5ms); }
};

struct Fakes {
  std::mutex mutex;
  std::vector<Display> displays;
  bool x11 = true;
  bool server_role = false;
  std::size_t wayland_count = 0;
  std::vector<WaylandDisplayInfo> outputs;
  std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> changes;
  std::vector<DesktopRect> mouse_updates;
  bool mouse_never_answers = false;
  int output_reads = 0;

  // Read in place of `outputs` when set.
  std::function<base::Result<std::vector<WaylandDisplayInfo>>()> read_outputs;

  // The desktop the service reads and sets, answered from the fields above.
  class Desktop final : public DisplaySources, public DisplayModes {
   public:
    explicit Desktop(Fakes& fakes) : f_(fakes) {}
    base::Result<std::vector<Display>> display_list_all() override {
      std::lock_guard lock(f_.mutex);
      return f_.displays;
    }
    bool is_x11() override { return f_.x11; }
    bool is_server_role() override { return f_.server_role; }
    base::Result<std::vector<WaylandDisplayInfo>> wayland_outputs() override {
      if (f_.read_outputs) return f_.read_outputs();
      ++f_.output_reads;
      return f_.outputs;
    }
    std::size_t wayland_display_count() override { return f_.wayland_count; }
    std::vector<vqz::DisplayInfo> camera_list() override { return {}; }
    std::optional<vqz::Resolution> camera_resolution(std::size_t) override { return std::nullopt; }
    std::vector<vqz::Resolution> resolutions(std::string_view) override {
      vqz::Resolution a;
      a.width = 1920;
      a.height = 1080;
      vqz::Resolution b;
      b.width = 1280;
      b.height = 720;
      return std::vector<vqz::Resolution>{a, b};
    }
    base::Result<void> change_resolution(std::string_view name, std::int32_t w,
                                         std::int32_t h) override {
      f_.changes.emplace_back(std::string(name), w, h);
      return {};
    }

   private:
    Fakes& f_;
  };

  DisplayServiceDeps deps(const base::Clock* clock) {
    DisplayServiceDeps deps;
    auto desktop = std::make_shared<Desktop>(*this);
    deps.sources = desktop;
    deps.modes = desktop;
    deps.update_mouse_resolution =
        [this](DesktopRect rect) -> boost::asio::awaitable<base::Result<void>> {
      mouse_updates.push_back(rect);
      if (mouse_never_answers) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(1h);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      co_return base::Result<void>{};
    };
    deps.clock = clock;
    deps.sleeper = &sleeper;
    deps.pass_pause = 10ms;
    deps.mouse_update_timeout = 200ms;
    return deps;
  }
  NoSleep sleeper;
};

TEST(DisplayListUpdate, RecordsFromX11AndWaylandDisplays) {
  struct Case {
    const char* what;
    bool x11;
    bool server_role;
    std::size_t outputs;
    std::vector<Display> displays;
    std::vector<std::tuple<std::string, int, int, int, double, int, int>> want;
  };
  const std::vector<Case> cases{
      {"x11 monitors",
       true,
       false,
       0,
       {x11("DUMMY0", 0, 1920, 1080), x11("DUMMY1", 1920, 1280, 720)},
       {{"DUMMY0", 0, 1920, 1080, 1.0, 1920, 1080}, {"DUMMY1", 1920, 1280, 720, 1.0, 1280, 720}}},
      {"two scaled outputs, server role",
       false,
       true,
       2,
       {wayland(0, 3840, 2160, 1920), wayland(1920, 1920, 1080, 1920)},
       {{"", 0, 3840, 2160, 2.0, 1920, 1080}, {"", 1920, 1920, 1080, 1.0, 1920, 1080}}},
      {"one output keeps scale 1",
       false,
       true,
       1,
       {wayland(0, 3840, 2160, 1920)},
       {{"", 0, 3840, 2160, 1.0, 3840, 2160}}},
      {"not the server role",
       false,
       false,
       2,
       {wayland(0, 3840, 2160, 1920)},
       {{"", 0, 3840, 2160, 1.0, 3840, 2160}}},
      {"unknown logical width",
       false,
       true,
       2,
       {wayland(0, 3000, 2000, 0)},
       {{"", 0, 3000, 2000, 1.0, 3000, 2000}}},
      {"rounding half away from zero",
       false,
       true,
       2,
       {wayland(0, 1001, 1001, 2002)},
       {{"", 0, 1001, 1001, 0.5, 2002, 2002}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes fakes;
    fakes.x11 = c.x11;
    fakes.server_role = c.server_role;
    fakes.wayland_count = c.outputs;
    DisplayService service(fakes.deps(&base::system_clock()));
    const auto records = service.display_list_update(c.displays);
    ASSERT_EQ(records.size(), c.want.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& [name, x, w, h, scale, ow, oh] = c.want[i];
      EXPECT_EQ(records[i].name, name);
      EXPECT_EQ(records[i].x, x);
      EXPECT_EQ(records[i].width, w);
      EXPECT_EQ(records[i].height, h);
      EXPECT_DOUBLE_EQ(records[i].scale, scale);
      EXPECT_TRUE(records[i].online);
      EXPECT_FALSE(records[i].cursor_embedded);
      ASSERT_TRUE(records[i].original_resolution);
      EXPECT_EQ(records[i].original_resolution->width, ow);
      EXPECT_EQ(records[i].original_resolution->height, oh);
    }
    EXPECT_EQ(service.sync_displays_get(), records);
  }
}

TEST(DisplayListUpdate, OnlyAChangeMarksTheListUnsent) {
  Fakes fakes;
  DisplayService service(fakes.deps(&base::system_clock()));
  service.display_list_update({x11("A", 0, 800, 600)});
  auto synced = [&] {
    std::lock_guard lock(service.shared_display_list().mutex);
    return service.shared_display_list().synced;
  };
  auto mark_sent = [&] {
    std::lock_guard lock(service.shared_display_list().mutex);
    service.shared_display_list().synced = true;
  };
  EXPECT_FALSE(synced());
  mark_sent();
  service.display_list_update({x11("A", 0, 800, 600)});
  EXPECT_TRUE(synced()) << "an identical list is no change";
  service.display_list_update({x11("B", 0, 800, 600)});
  EXPECT_FALSE(synced()) << "a new name is a change";
  mark_sent();
  service.display_list_update({x11("B", 0, 800, 600), x11("C", 800, 800, 600)});
  EXPECT_FALSE(synced()) << "a longer list is a change";
}

TEST(DisplayResolutionChange, TheFirstSizeStaysTheOriginal) {
  Fakes fakes;
  fakes.displays = {x11("DUMMY0", 0, 1920, 1080), x11("DUMMY1", 1920, 1920, 1080)};
  DisplayService service(fakes.deps(&base::system_clock()));
  vqz::Resolution small;
  small.width = 1280;
  small.height = 720;
  service.display_resolution_change(small, 1);
  // The display now is smaller; a second change keeps the size it had before the first.
  fakes.displays[1] = x11("DUMMY1", 1920, 1280, 720);
  vqz::Resolution back;
  back.width = 1920;
  back.height = 1080;
  service.display_resolution_change(small, 1);
  service.display_resolution_change(back, 1);
  service.display_resolution_change(back, 7);  // out of range: nothing

  const auto table = service.original_resolutions();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].first, "DUMMY1");
  EXPECT_EQ(table[0].second, (OriginalResolution{1920, 1080, 1920, 1080}));
  ASSERT_EQ(fakes.changes.size(), 3u);
  EXPECT_EQ(fakes.changes[0], std::make_tuple(std::string("DUMMY1"), 1280, 720));

  const auto records = service.display_list_update(fakes.displays);
  EXPECT_EQ(records[1].width, 1280);
  EXPECT_EQ(records[1].original_resolution->width, 1920);
  EXPECT_EQ(records[1].original_resolution->height, 1080);
  EXPECT_EQ(records[0].original_resolution->width, 1920);

  service.clear_original_resolutions();
  EXPECT_TRUE(service.original_resolutions().empty());
}

// Putting a display back sets the size it had before a peer first changed it; a display no peer
// changed, or one out of range, is left alone.
TEST(DisplayResolutionChange, ARestoreSetsTheOriginalSizeOnlyOfAChangedDisplay) {
  Fakes fakes;
  fakes.displays = {x11("DUMMY0", 0, 1920, 1080), x11("DUMMY1", 1920, 1600, 900)};
  DisplayService service(fakes.deps(&base::system_clock()));
  service.display_resolution_restore(0);
  service.display_resolution_restore(9);
  EXPECT_TRUE(fakes.changes.empty());
  vqz::Resolution small;
  small.width = 1280;
  small.height = 720;
  service.display_resolution_change(small, 1);
  fakes.displays[1] = x11("DUMMY1", 1920, 1280, 720);
  service.display_resolution_restore(1);
  ASSERT_EQ(fakes.changes.size(), 2u);
  EXPECT_EQ(fakes.changes[1], std::make_tuple(std::string("DUMMY1"), 1600, 900));
  const auto table = service.original_resolutions();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].second, (OriginalResolution{1600, 900, 1600, 900}));
}

TEST(DisplaysAndCamerasInfo, SwitchRecordOfADisplay) {
  Fakes fakes;
  DisplayService service(fakes.deps(&base::system_clock()));
  service.display_list_update({x11("DUMMY0", 0, 1920, 1080), x11("", 1920, 1280, 720)});
  EXPECT_FALSE(service.displays_and_cameras_info(2, std::nullopt, false));
  EXPECT_FALSE(service.displays_and_cameras_info(0, std::nullopt, true)) << "no cameras";

  auto named = service.displays_and_cameras_info(0, std::nullopt, false);
  ASSERT_TRUE(named);
  const auto& sw = named->misc().switch_display();
  EXPECT_EQ(sw.display, 0);
  EXPECT_EQ(sw.width, 1920);
  EXPECT_FALSE(sw.cursor_embedded);
  ASSERT_TRUE(sw.resolutions);
  EXPECT_EQ(sw.resolutions->resolutions.size(), 2u);
  EXPECT_EQ(sw.original_resolution->width, 1920);

  auto unnamed = service.displays_and_cameras_info(1, std::nullopt, false);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->misc().switch_display().x, 1920);
  EXPECT_TRUE(!unnamed->misc().switch_display().resolutions ||
              unnamed->misc().switch_display().resolutions->resolutions.empty());
}

// The body on a real service thread: the first subscriber gets the list once; one that joins
// beside it makes both get it again; a monitor that goes away reaches both; a join beside a
// change leaves every subscriber with the changed list. A join is no fault: nothing of it is
// said at error level.
TEST(DisplayServiceLoop, AJoinAndEveryChangeReachEverySubscriber) {
  using vqz_common::log::LogCapture;
  LogCapture::get().clear();
  Fakes fakes;
  fakes.displays = {x11("DUMMY0", 0, 1920, 1080), x11("DUMMY1", 1920, 1280, 720)};
  DisplayService body(fakes.deps(&base::system_clock()));
  auto handle = service::PlainServiceHandle::create("display", true);
  handle.run_continuous<int>(
      [&body](service::PlainServiceHandle self, int&) { return body.run(self); });
  auto first = std::make_shared<RecordingSender>();
  handle.service()->subscribe(service::testing::subscriber_of(1, first));
  ASSERT_TRUE(first->wait_for(1));
  EXPECT_EQ(first->messages()[0]->peer_info().displays.size(), 2u);

  auto second = std::make_shared<RecordingSender>();
  handle.service()->subscribe(service::testing::subscriber_of(2, second));
  ASSERT_TRUE(second->wait_for(1));
  ASSERT_TRUE(first->wait_for(2));
  EXPECT_EQ(second->messages()[0]->peer_info().displays.size(), 2u);
  EXPECT_EQ(first->messages()[1]->peer_info().displays.size(), 2u);

  {
    std::lock_guard lock(fakes.mutex);
    fakes.displays.pop_back();
  }
  ASSERT_TRUE(first->wait_for(3));
  ASSERT_TRUE(second->wait_for(2));
  EXPECT_EQ(first->messages()[2]->peer_info().displays.size(), 1u);
  EXPECT_EQ(second->messages()[1]->peer_info().displays.size(), 1u);

  auto third = std::make_shared<RecordingSender>();
  {
    std::lock_guard lock(fakes.mutex);
    fakes.displays.push_back(x11("DUMMY2", 1920, 1024, 768));
  }
  handle.service()->subscribe(service::testing::subscriber_of(3, third));
  ASSERT_TRUE(third->wait_for(1));
  handle.service()->join();
  for (const auto& sender : {first, second, third}) {
    const auto& displays = sender->messages().back()->peer_info().displays;
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[1].name, "DUMMY2");
  }
  const auto lines = LogCapture::get().take_with_levels();
  EXPECT_GE(LogCapture::count(lines, "info Call snapshot of display service"), 3u)
      << ::testing::PrintToString(lines);
  EXPECT_GE(LogCapture::count(lines, "debug Error of display service: new subscriber"), 2u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(LogCapture::count(lines, "error Error of display service"), 0u)
      << ::testing::PrintToString(lines);
}

std::vector<WaylandDisplayInfo> outputs_of(std::vector<std::pair<std::string, int>> named_x) {
  std::vector<WaylandDisplayInfo> out;
  for (auto& [name, x] : named_x) {
    WaylandDisplayInfo info;
    info.name = name;
    info.x = x;
    info.width = 1920;
    info.height = 1080;
    out.push_back(info);
  }
  return out;
}

TEST(LayoutCheck, AtMostEveryOneAndAHalfSecondsAndOneUpdatePerChange) {
  base::FakeClock clock;
  Fakes fakes;
  fakes.x11 = false;
  fakes.server_role = true;
  fakes.outputs = outputs_of({{"HEADLESS-1", 0}});
  DisplayService service(fakes.deps(&clock));

  service.layout_check();
  EXPECT_EQ(fakes.output_reads, 1);
  ASSERT_EQ(fakes.mouse_updates.size(), 1u);
  EXPECT_EQ(fakes.mouse_updates[0], (DesktopRect{0, 1920, 0, 1080}));

  clock.advance(1499ms);
  service.layout_check();
  EXPECT_EQ(fakes.output_reads, 1) << "too soon";
  clock.advance(1ms);
  service.layout_check();
  EXPECT_EQ(fakes.output_reads, 2) << "exactly 1.5 s later";
  EXPECT_EQ(fakes.mouse_updates.size(), 1u) << "same rectangle: no update";

  fakes.outputs = outputs_of({{"HEADLESS-1", 0}, {"HEADLESS-2", 1920}});
  clock.advance(1500ms);
  service.layout_check();
  ASSERT_EQ(fakes.mouse_updates.size(), 2u);
  EXPECT_EQ(fakes.mouse_updates[1], (DesktopRect{0, 3840, 0, 1080}));
  clock.advance(1500ms);
  service.layout_check();
  EXPECT_EQ(fakes.mouse_updates.size(), 2u);
  {
    std::lock_guard lock(service.display_layout_remap().mutex);
    EXPECT_FALSE(service.display_layout_remap().remap_active) << "no session layout yet";
    EXPECT_EQ(service.display_layout_remap().latest_layout.size(), 2u);
  }
}

TEST(LayoutCheck, RemapFollowsTheSessionLayout) {
  base::FakeClock clock;
  Fakes fakes;
  fakes.x11 = false;
  fakes.server_role = true;
  fakes.outputs = outputs_of({{"A", 0}, {"B", 1920}});
  DisplayService service(fakes.deps(&clock));
  service.uinput_desktop_rect_store({0, 3840, 0, 1080});
  service.display_rects_store(pixora::wayland::wayland_display_rects(fakes.outputs));

  auto remap_active = [&] {
    std::lock_guard lock(service.display_layout_remap().mutex);
    return service.display_layout_remap().remap_active;
  };
  service.layout_check();
  EXPECT_FALSE(remap_active()) << "the layout the peer knows";
  // Same rectangle, a renamed output: no mouse update, but the layout differs.
  fakes.outputs = outputs_of({{"A", 0}, {"C", 1920}});
  clock.advance(2s);
  service.layout_check();
  EXPECT_TRUE(fakes.mouse_updates.empty());
  EXPECT_TRUE(remap_active());
  // A session prepared afresh takes the layout as its own.
  service.display_rects_store(pixora::wayland::wayland_display_rects(fakes.outputs));
  EXPECT_FALSE(remap_active());
}

TEST(LayoutCheck, AMouseUpdateThatNeverAnswersIsTriedAgain) {
  base::FakeClock clock;
  Fakes fakes;
  fakes.x11 = false;
  fakes.server_role = true;
  fakes.mouse_never_answers = true;
  fakes.outputs = outputs_of({{"A", 0}, {"B", 1920}});
  DisplayService service(fakes.deps(&clock));
  service.display_rects_store(pixora::wayland::wayland_display_rects(outputs_of({{"A", 0}})));
  const auto started = std::chrono::steady_clock::now();
  service.layout_check();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  {
    std::lock_guard lock(service.uinput_resolution_state().mutex);
    EXPECT_FALSE(service.uinput_resolution_state().last_rect) << "not remembered";
  }
  {
    std::lock_guard lock(service.display_layout_remap().mutex);
    EXPECT_FALSE(service.display_layout_remap().remap_active) << "changed, but the update failed";
  }
  fakes.mouse_never_answers = false;
  clock.advance(1500ms);
  service.layout_check();
  EXPECT_EQ(fakes.mouse_updates.size(), 2u);
  std::lock_guard lock(service.display_layout_remap().mutex);
  EXPECT_TRUE(service.display_layout_remap().remap_active);
}

TEST(LayoutCheck, ACompositorErrorOrNoOutputLeavesTheStateAlone) {
  base::FakeClock clock;
  Fakes fakes;
  fakes.x11 = false;
  fakes.server_role = true;
  bool fail = true;
  fakes.read_outputs = [&]() -> base::Result<std::vector<WaylandDisplayInfo>> {
    if (fail) return std::unexpected(base::Error("compositor gone"));
    return std::vector<WaylandDisplayInfo>{};
  };
  DisplayService service(fakes.deps(&clock));
  service.layout_check();
  clock.advance(2s);
  fail = false;
  service.layout_check();
  EXPECT_TRUE(fakes.mouse_updates.empty());
  std::lock_guard lock(service.display_layout_remap().mutex);
  EXPECT_TRUE(service.display_layout_remap().latest_layout.empty());
}

}  // namespace
}  // namespace libquorvane::server::display_service

namespace libquorvane::server::display_service {
namespace {

TEST(LayoutCheck, AnUpdateThatThrowsIsAFailedUpdate) {
  base::FakeClock clock;
  Fakes fakes;
  fakes.x11 = false;
  fakes.server_role = true;
  fakes.outputs = outputs_of({{"A", 0}});
  auto deps = fakes.deps(&clock);
  deps.update_mouse_resolution = [](DesktopRect) -> boost::asio::awaitable<base::Result<void>> {
    throw std::runtime_error("channel gone");
    co_return base::Result<void>{};
  };
  DisplayService service(std::move(deps));
  service.layout_check();
  std::lock_guard lock(service.uinput_resolution_state().mutex);
  EXPECT_FALSE(service.uinput_resolution_state().last_rect);
}

}  // namespace
}  // namespace libquorvane::server::display_service
