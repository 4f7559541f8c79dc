#include "src/server/wayland/wayland_setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <thread>

namespace libquorvane::server::wayland {
namespace {

using namespace std::chrono_literals;
using pixora::common::Display;
using pixora::common::X11Display;

class CountedCapturer final : public pixora::common::Capturer {
 public:
  explicit CountedCapturer(std::atomic<int>& open) : open_(open) { ++open_; }
  ~CountedCapturer() override { --open_; }
  base::Result<pixora::common::Frame> frame(std::chrono::nanoseconds) override {
    return std::unexpected(pixora::common::would_block_error());
  }

 private:
  std::atomic<int>& open_;
};

Display x11_display(std::string name, std::int16_t x) {
  X11Display display;
  display.name = std::move(name);
  display.x = x;
  display.width = 800;
  display.height = 600;
  return display;
}

struct Fakes {
  bool x11 = false;
  bool server_role = false;
  std::vector<Display> displays{x11_display("A", 0), x11_display("B", 800), x11_display("C", 1600)};
  std::atomic<int> open{0};
  std::atomic<int> made{0};
  std::atomic<int> fills{0};
  int fail_capturer_at = -1;
  std::function<base::Result<void>(std::vector<Display>&)> fill = [](std::vector<Display>&) {
    return base::Result<void>{};
  };
  std::atomic<int> rdp_inputs{0};
  pixora::common::RdpSessionInfo rdp;
  pixora::common::Cameras cameras;
  // Outside the server role the display service never reads it.
  pixora::wayland::WaylandDisplayCache wayland_displays{pixora::wayland::DisplaySources{}};
  display_service::DisplayService display_service{[this] {
    // A Wayland desktop outside the server role: nothing past these is read here.
    class Sources final : public display_service::SystemDisplaySources {
     public:
      using SystemDisplaySources::SystemDisplaySources;
      bool is_x11() override { return false; }
      bool is_server_role() override { return false; }
    };
    display_service::DisplayServiceDeps deps;
    deps.sources = std::make_shared<Sources>(cameras, wayland_displays);
    deps.modes = std::make_shared<display_service::SystemDisplayModes>();
    return deps;
  }()};
  vqz_common::runtime::BlockingPool pool{2};
  vqz_common::runtime::BlockingLane lane = pool.lane(2);
  // The portal session's answers.
  bool remote_desktop_left = false;
  bool restore = false;
  bool server_running = false;
  std::string restore_token;
  int cache_clears = 0;
  // The server role's desktop.
  std::optional<pixora::wayland::DesktopRect> desktop;
  std::vector<pixora::wayland::DisplayRect> rects;

  // The session and the compositor as the fields above say.
  class Desktop final : public WaylandSession, public WaylandScreens {
   public:
    explicit Desktop(Fakes& fakes) : f_(fakes) {}
    bool is_x11() override { return f_.x11; }
    bool is_server_role() override { return f_.server_role; }
    bool is_server_process_running() override { return f_.server_running; }
    bool is_ubuntu_before_21() override { return false; }
    std::string get_local_option(const std::string& key) override {
      return key == "wayland-remote-desktop-restore-token" ? f_.restore_token : std::string();
    }
    bool remote_desktop_connection_left() override { return f_.remote_desktop_left; }

    base::Result<std::vector<Display>> display_list_all() override { return f_.displays; }
    base::Result<void> fill_displays(std::vector<Display>& list) override {
      ++f_.fills;
      return f_.fill(list);
    }
    std::shared_ptr<const pixora::wayland::WaylandDisplays> wayland_displays() override {
      return nullptr;
    }
    void wayland_displays_cache_clear() override { ++f_.cache_clears; }
    Display with_logical_size(const Display& display, std::int32_t, std::int32_t) override {
      return display;
    }
    std::optional<std::int32_t> logical_height(const Display&) override { return std::nullopt; }
    bool is_primary(const Display& d) override { return pixora::common::display_name(d) == "B"; }
    base::Result<std::unique_ptr<pixora::common::Capturer>> capturer_new(Display) override {
      if (f_.made++ == f_.fail_capturer_at) return std::unexpected(base::Error("no stream"));
      return std::make_unique<CountedCapturer>(f_.open);
    }
    std::optional<pixora::wayland::DesktopRect> desktop_rect() override { return f_.desktop; }
    std::vector<pixora::wayland::DisplayRect> display_rects() override { return f_.rects; }
    bool restore_supported(pixora::common::PortalSessionRecord&) override { return f_.restore; }

   private:
    Fakes& f_;
  };

  WaylandSetupDeps deps() {
    WaylandSetupDeps deps;
    auto desktop = std::make_shared<Desktop>(*this);
    deps.session = desktop;
    deps.screens = desktop;
    deps.setup_rdp_input = [this]() -> boost::asio::awaitable<base::Result<void>> {
      ++rdp_inputs;
      co_return base::Result<void>{};
    };
    deps.rdp = &rdp;
    deps.display_service = &display_service;
    deps.blocking = lane;
    return deps;
  }
};

base::Result<void> new_session(WaylandCapture& capture) {
  boost::asio::io_context context;
  auto future =
      boost::asio::co_spawn(context, capture.portal_input_new_session(), boost::asio::use_future);
  context.run();
  return future.get();
}

TEST(WaylandSetup, OnX11NothingIsSetUpOrCleared) {
  Fakes fakes;
  fakes.x11 = true;
  WaylandCapture capture(fakes.deps());
  ASSERT_TRUE(new_session(capture));
  EXPECT_EQ(fakes.fills, 0);
  ASSERT_TRUE(capture.wayland_capture_setup());  // a direct set-up still fills the table
  capture.wayland_capture_clear();
  EXPECT_EQ(capture.keys().size(), 3u) << "clearing does nothing on X11";
}

TEST(WaylandSetup, ThreeDisplaysOneSetOfCapturersEvenWhenStartedTogether) {
  Fakes fakes;
  WaylandCapture capture(fakes.deps());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (new_session(capture)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(fakes.made, 3);
  EXPECT_EQ(fakes.open, 3);
  ASSERT_EQ(capture.keys(), (std::vector<std::size_t>{0, 1, 2}));
  auto first = capture.record(0);
  for (std::size_t key = 0; key < 3; ++key) {
    const auto r = capture.record(key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->current, key);
    EXPECT_EQ(r->num, 3u);
    EXPECT_EQ(r->primary, 1u);
    EXPECT_EQ(r->rects, first->rects);
    EXPECT_EQ(r->displays, first->displays);
    for (const auto& d : r->displays) EXPECT_FALSE(d.cursor_embedded);
  }
  EXPECT_EQ(first->rects[2], (DisplayRectangle{1600, 0, 800, 600}));
  auto info = capture.capturer_display_info_get();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first.size(), 3u);
  EXPECT_EQ(info->second, 1u);

  // Rounds of set-ups on several threads with releases among them: the table never holds two
  // sets at once. (Capturers of a cleared set are closed outside the table's lock, so for a
  // moment they may still be open beside the next set's; none is left at the end.)
  capture.wayland_capture_clear();
  EXPECT_EQ(fakes.open, 1) << "a record copy keeps its capturer until it is let go";
  first.reset();
  EXPECT_EQ(fakes.open, 0);
  std::atomic<int> most_open{0};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::thread> racers;
    for (int i = 0; i < 4; ++i) {
      racers.emplace_back([&, i] {
        EXPECT_TRUE(new_session(capture));
        if (i == 0) {
          capture.add_user();
          capture.wayland_capture_release();
        }
        int now = static_cast<int>(capture.keys().size());
        int seen = most_open.load();
        while (now > seen && !most_open.compare_exchange_weak(seen, now)) {
        }
      });
    }
    for (auto& t : racers) t.join();
    capture.wayland_capture_clear();
  }
  EXPECT_LE(most_open, 3);
  EXPECT_EQ(fakes.open, 0);
}

TEST(WaylandSetup, ReleasesCloseTheCapturersWithTheLastUse) {
  Fakes fakes;
  WaylandCapture capture(fakes.deps());
  ASSERT_TRUE(new_session(capture));
  capture.add_user();
  capture.add_user();
  capture.wayland_capture_release();
  EXPECT_EQ(fakes.open, 3);
  capture.wayland_capture_release();
  EXPECT_EQ(fakes.open, 0);
  EXPECT_TRUE(capture.wayland_capture_is_empty());
  // Releasing at a count of 0 still clears.
  ASSERT_TRUE(new_session(capture));
  capture.wayland_capture_release();
  EXPECT_TRUE(capture.wayland_capture_is_empty());
  EXPECT_FALSE(capture.capturer_display_info_get());
  EXPECT_EQ(capture.capturer_display_info_get().error().message(),
            "Failed to get capturer display info");
}

TEST(WaylandSetup, FailuresLeaveTheTableEmpty) {
  {
    Fakes fakes;
    fakes.fill = [](std::vector<Display>&) -> base::Result<void> {
      return std::unexpected(base::Error("wl-stage:start:declined:user said no"));
    };
    WaylandCapture capture(fakes.deps());
    auto result = new_session(capture);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "The screen sharing request was declined on the remote device");
    EXPECT_TRUE(capture.wayland_capture_is_empty());
  }
  {
    Fakes fakes;
    fakes.fill = [](std::vector<Display>&) -> base::Result<void> {
      return std::unexpected(base::Error("plain failure"));
    };
    WaylandCapture capture(fakes.deps());
    EXPECT_EQ(new_session(capture).error().message(), "plain failure");
  }
  {
    Fakes fakes;
    fakes.fail_capturer_at = 1;
    WaylandCapture capture(fakes.deps());
    EXPECT_EQ(new_session(capture).error().message(), "no stream");
    EXPECT_EQ(fakes.open, 0) << "the capturer made first is closed";
    EXPECT_TRUE(capture.wayland_capture_is_empty());
    fakes.fail_capturer_at = -1;
    ASSERT_TRUE(new_session(capture)) << "the flag stayed clear, so a new try sets up";
    EXPECT_EQ(capture.keys().size(), 3u);
  }
  {
    Fakes fakes;
    fakes.displays.clear();
    WaylandCapture capture(fakes.deps());
    ASSERT_TRUE(new_session(capture));
    ASSERT_TRUE(new_session(capture));
    EXPECT_EQ(fakes.fills, 1) << "an empty list marks the set-up done until a clear";
    capture.wayland_capture_clear();
    ASSERT_TRUE(new_session(capture));
    EXPECT_EQ(fakes.fills, 2);
  }
}

// A consent dialog holds no lock that the display-info read needs.
TEST(WaylandSetup, ReadsAnswerWhileTheDialogIsOpen) {
  Fakes fakes;
  std::latch entered(1);
  std::promise<void> answer;
  auto answered = answer.get_future().share();
  fakes.fill = [&](std::vector<Display>&) -> base::Result<void> {
    entered.count_down();
    answered.wait();
    return {};
  };
  WaylandCapture capture(fakes.deps());
  std::thread first([&] { EXPECT_TRUE(new_session(capture)); });
  entered.wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(capture.capturer_display_info_get());
  EXPECT_TRUE(capture.wayland_capture_is_empty());
  capture.portal_session_release_if_unused();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  std::thread second([&] { EXPECT_TRUE(new_session(capture)); });
  answer.set_value();
  first.join();
  second.join();
  EXPECT_EQ(fakes.fills, 1);
  EXPECT_EQ(fakes.made, 3);
}

TEST(WaylandSetup, ARenewedSessionGetsItsPortalInputOutsideTheServerRole) {
  for (const bool server_role : {false, true}) {
    SCOPED_TRACE(server_role);
    Fakes fakes;
    fakes.server_role = server_role;
    fakes.rdp.session_renewed = true;
    WaylandCapture capture(fakes.deps());
    ASSERT_TRUE(new_session(capture));
    EXPECT_EQ(fakes.rdp_inputs, server_role ? 0 : 1);
    EXPECT_FALSE(fakes.rdp.session_renewed);
  }
}

TEST(WaylandSetup, TheServerRolePreparesTheMouseRange) {
  Fakes fakes;
  fakes.server_role = true;
  fakes.desktop = pixora::wayland::DesktopRect{0, 3840, 0, 1080};
  fakes.rects = {{"A", 0, 0, 1920, 1080, 0}, {"B", 1920, 0, 1920, 1080, 0}};
  auto deps = fakes.deps();
  std::vector<pixora::wayland::DesktopRect> updates;
  deps.update_mouse_resolution =
      [&](pixora::wayland::DesktopRect rect) -> boost::asio::awaitable<base::Result<void>> {
    updates.push_back(rect);
    co_return base::Result<void>{};
  };
  WaylandCapture capture(std::move(deps));
  ASSERT_TRUE(new_session(capture));
  ASSERT_EQ(updates.size(), 1u);
  std::lock_guard lock(fakes.display_service.uinput_resolution_state().mutex);
  EXPECT_EQ(fakes.display_service.uinput_resolution_state().last_rect,
            (pixora::wayland::DesktopRect{0, 3840, 0, 1080}));
  std::lock_guard remap(fakes.display_service.display_layout_remap().mutex);
  EXPECT_EQ(fakes.display_service.display_layout_remap().peer_layout.size(), 2u);
}

class Record final : public pixora::common::PortalSessionRecord {};

TEST(PortalSessionRelease, KeptForRemoteDesktopOrWithoutRestore) {
  struct Case {
    const char* what;
    bool remote_desktop_left;
    bool restore;
    bool server_running;
    std::string token;
    bool kept;
  };
  const std::vector<Case> cases{
      {"a remote-desktop connection remains", true, true, true, "t", true},
      {"no restore support", false, false, true, "t", true},
      {"restorable, server running", false, true, true, "", false},
      {"restorable, token stored", false, true, false, "t", false},
      {"restorable, neither", false, true, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes fakes;
    fakes.remote_desktop_left = c.remote_desktop_left;
    fakes.restore = c.restore;
    fakes.server_running = c.server_running;
    fakes.restore_token = c.token;
    fakes.rdp.session = std::make_shared<Record>();
    fakes.rdp.stream_positions_known = true;
    WaylandCapture capture(fakes.deps());
    capture.portal_session_release_if_unused();
    EXPECT_EQ(capture.portal_session_held(), c.kept);
    EXPECT_EQ(fakes.rdp.stream_positions_known.load(), c.kept);
    EXPECT_EQ(fakes.cache_clears, c.kept ? 0 : 1);
  }
}

}  // namespace
}  // namespace libquorvane::server::wayland
