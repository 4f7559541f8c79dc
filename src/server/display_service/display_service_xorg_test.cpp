// ctest-label: integration
// The display service on a real Xorg with the dummy driver: a monitor turned off reaches every
// subscriber at the next pass, and a display a peer made smaller keeps its first size as original.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "src/server/display_service/display_service.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/scoped_env.h"
#include "tests/support/xorg_dummy.h"

namespace libquorvane::server::display_service {
namespace {

using namespace std::chrono_literals;

// The real desktop, read as the server of an X11 session.
class X11ServerSources final : public SystemDisplaySources {
 public:
  using SystemDisplaySources::SystemDisplaySources;
  bool is_x11() override { return true; }
  bool is_server_role() override { return true; }
};

// On X11 the Wayland display cache is never read: `displays` has no sources.
DisplayServiceDeps x11_deps(pixora::common::Cameras& cameras,
                            pixora::wayland::WaylandDisplayCache& displays) {
  auto deps = DisplayServiceDeps::system(cameras, displays);
  deps.sources = std::make_shared<X11ServerSources>(cameras, displays);
  return deps;
}

const vqz::DisplayInfo* find(const std::vector<vqz::DisplayInfo>& list, const std::string& name) {
  for (const auto& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

TEST(DisplayServiceXorg, AnOutputTurnedOffReachesEverySubscriber) {
  auto xorg = test_support::XorgDummy::start();
  ASSERT_TRUE(xorg) << xorg.error().message();
  test_support::ScopedEnv env((*xorg)->env());
  ASSERT_TRUE((*xorg)->add_second_monitor());

  pixora::common::Cameras cameras;
  pixora::wayland::WaylandDisplayCache wayland_displays{pixora::wayland::DisplaySources{}};
  DisplayService body(x11_deps(cameras, wayland_displays));
  auto handle = service::PlainServiceHandle::create("display", true);
  handle.run_continuous<int>(
      [&body](service::PlainServiceHandle self, int&) { return body.run(self); });
  auto a = std::make_shared<service::testing::RecordingSender>();
  auto b = std::make_shared<service::testing::RecordingSender>();
  handle.service()->subscribe(service::testing::subscriber_of(1, a));
  ASSERT_TRUE(a->wait_for(1));
  EXPECT_EQ(a->messages().back()->peer_info().displays.size(), 2u);
  handle.service()->subscribe(service::testing::subscriber_of(2, b));
  ASSERT_TRUE(b->wait_for(1));
  ASSERT_TRUE(a->wait_for(2));
  const std::size_t a_before = a->size();
  const std::size_t b_before = b->size();

  ASSERT_TRUE((*xorg)->xrandr({"--output", "DUMMY1", "--off"}));
  const auto off_at = std::chrono::steady_clock::now();
  while ((a->size() == a_before || b->size() == b_before) &&
         std::chrono::steady_clock::now() - off_at < 5s) {
    std::this_thread::sleep_for(5ms);
  }
  const auto took = std::chrono::steady_clock::now() - off_at;
  handle.service()->join();
  ASSERT_GT(a->size(), a_before);
  ASSERT_GT(b->size(), b_before);
  // The pass pause (300 ms) bounds the delay; it is shown here, not timed as a pass/fail check.
  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  RecordProperty("off_to_subscribers_ms", static_cast<int>(took_ms));
  std::printf("output off reached both subscribers after %lld ms\n",
              static_cast<long long>(took_ms));
  for (const auto& sender : {a, b}) {
    const auto& displays = sender->messages().back()->peer_info().displays;
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].name, "DUMMY0");
  }
}

TEST(DisplayServiceXorg, ARealModeChangeKeepsTheOriginalResolution) {
  auto xorg = test_support::XorgDummy::start();
  ASSERT_TRUE(xorg) << xorg.error().message();
  test_support::ScopedEnv env((*xorg)->env());
  pixora::common::Cameras cameras;
  pixora::wayland::WaylandDisplayCache wayland_displays{pixora::wayland::DisplaySources{}};
  DisplayService service(x11_deps(cameras, wayland_displays));

  vqz::Resolution small;
  small.width = 1280;
  small.height = 720;
  service.display_resolution_change(small, 0);
  vqz::Resolution back;
  back.width = 1920;
  back.height = 1080;
  // xrandr switches the mode after the change has returned.
  std::vector<vqz::DisplayInfo> records;
  const vqz::DisplayInfo* dummy0 = nullptr;
  for (int i = 0; i < 200; ++i) {
    auto displays = service.deps().sources->display_list_all();
    ASSERT_TRUE(displays);
    records = service.display_list_update(*displays);
    dummy0 = find(records, "DUMMY0");
    ASSERT_NE(dummy0, nullptr);
    if (dummy0->width == 1280) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dummy0->width, 1280);
  EXPECT_EQ(dummy0->original_resolution->width, 1920);
  EXPECT_EQ(dummy0->original_resolution->height, 1080);

  service.display_resolution_change(back, 0);
  const auto table = service.original_resolutions();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].second, (OriginalResolution{1920, 1080, 1920, 1080}));
  auto switched = service.displays_and_cameras_info(0, std::nullopt, false);
  ASSERT_TRUE(switched);
  ASSERT_TRUE(switched->misc().switch_display().resolutions);
  EXPECT_GE(switched->misc().switch_display().resolutions->resolutions.size(), 2u);
}

}  // namespace
}  // namespace libquorvane::server::display_service
