// ctest-label: integration
// The display service's layout watch against a headless sway: the compositor is read at most
// every 1.5 s although the body passes every 300 ms, and each change of the desktop rectangle
// makes exactly one update of the virtual mouse's range (the input side is faked).

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "libs/pixora/src/wayland/outputs.h"
#include "src/server/display_service/display_service.h"
#include "src/server/service/fake_message_sender.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sway_headless.h"
#include "tests/support/wait_until.h"

namespace libquorvane::server::display_service {
namespace {

using namespace std::chrono_literals;
using pixora::wayland::DesktopRect;

struct Seen {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> reads;
  std::vector<DesktopRect> updates;
  std::size_t update_count() {
    std::lock_guard lock(mutex);
    return updates.size();
  }
  bool wait_updates(std::size_t n, std::chrono::milliseconds limit) {
    return test_support::wait_until([&] { return update_count() >= n; }, limit, 20ms);
  }
};

// The real compositor, read as a Wayland session's server, noting when its outputs are read.
class SwayServerSources final : public SystemDisplaySources {
 public:
  SwayServerSources(pixora::common::Cameras& cameras,
                    pixora::wayland::WaylandDisplayCache& displays, Seen& seen)
      : SystemDisplaySources(cameras, displays), seen_(seen) {}
  bool is_x11() override { return false; }
  bool is_server_role() override { return true; }
  base::Result<std::vector<pixora::wayland::WaylandDisplayInfo>> wayland_outputs() override {
    {
      std::lock_guard lock(seen_.mutex);
      seen_.reads.push_back(std::chrono::steady_clock::now());
    }
    return pixora::wayland::wayland_outputs_get();
  }

 private:
  Seen& seen_;
};

TEST(DisplayServiceSway, LayoutChecksApartAndOneMouseUpdatePerChange) {
  auto sway = test_support::SwayHeadless::start();
  if (!sway && (sway.error().kind() == base::ErrorKind::kNotFound ||
                sway.error().kind() == base::ErrorKind::kPermission)) {
    GTEST_SKIP() << sway.error().message();
  }
  ASSERT_TRUE(sway) << sway.error().message();
  test_support::ScopedEnv env((*sway)->client_env());

  Seen seen;
  pixora::common::Cameras cameras;
  // The test's own cache over the real compositor and tools, as the program's capture holds one.
  pixora::wayland::WaylandDisplayCache displays{pixora::wayland::DisplaySources::system()};
  auto deps = DisplayServiceDeps::system(cameras, displays);
  deps.sources = std::make_shared<SwayServerSources>(cameras, displays, seen);
  deps.update_mouse_resolution =
      [&seen](DesktopRect rect) -> boost::asio::awaitable<base::Result<void>> {
    std::lock_guard lock(seen.mutex);
    seen.updates.push_back(rect);
    co_return base::Result<void>{};
  };
  DisplayService body(std::move(deps));
  auto handle = service::PlainServiceHandle::create("display", true);
  handle.run_continuous<int>(
      [&body](service::PlainServiceHandle self, int&) { return body.run(self); });
  auto sender = std::make_shared<service::testing::RecordingSender>();
  handle.service()->subscribe(service::testing::subscriber_of(1, sender));

  ASSERT_TRUE(seen.wait_updates(1, 5s));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(seen.update_count(), 1u) << "an unchanged desktop is not updated again";

  ASSERT_TRUE((*sway)->swaymsg({"create_output"}));
  ASSERT_TRUE((*sway)->swaymsg({"output", "HEADLESS-2", "position", "1920", "0"}));
  ASSERT_TRUE(seen.wait_updates(2, 5s));
  std::this_thread::sleep_for(3500ms);
  handle.service()->join();

  std::lock_guard lock(seen.mutex);
  ASSERT_EQ(seen.updates.size(), 2u);
  EXPECT_EQ(seen.updates[0], (DesktopRect{0, 1920, 0, 1080}));
  EXPECT_EQ(seen.updates[1].left, 0);
  EXPECT_GT(seen.updates[1].right, 1920);
  ASSERT_GE(seen.reads.size(), 4u);
  for (std::size_t i = 1; i < seen.reads.size(); ++i) {
    EXPECT_GE(seen.reads[i] - seen.reads[i - 1], 1500ms) << "read " << i;
  }
  std::lock_guard remap(body.display_layout_remap().mutex);
  EXPECT_EQ(body.display_layout_remap().latest_layout.size(), 2u);
}

}  // namespace
}  // namespace libquorvane::server::display_service
