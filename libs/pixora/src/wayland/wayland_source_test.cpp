// ctest-label: integration
#include "libs/pixora/src/wayland/wayland_source.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "libs/pixora/src/wayland/portal_test_support.h"
#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"

namespace pixora::wayland {
namespace {

using portal_test::MemoryOptions;

UniqueFd socket_end() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ::close(fds[1]);
  return UniqueFd(fds[0]);
}

WaylandDisplayInfo output(std::string name, int x, int y, int w, int h) {
  return {std::move(name), x, y, w, h, std::nullopt, 60000, 0};
}

// A record with one stream per size and the targets the listing would have made of them.
struct Fixture {
  common::RdpSessionInfo info;
  std::shared_ptr<PortalSessionHolder> holder;
  std::vector<common::Display> displays;
  MemoryOptions options;
  FillEnv env;
  std::shared_ptr<const WaylandDisplays> outputs;

  explicit Fixture(std::vector<std::pair<std::size_t, std::size_t>> sizes) {
    PortalSession session;
    session.pipewire_fd = socket_end();
    std::uint64_t node = 40;
    for (auto [w, h] : sizes) session.streams.push_back({node++, 1, 0, 0, w, h});
    holder = std::make_shared<PortalSessionHolder>(std::move(session));
    for (const auto& s : holder->streams()) {
      PipewireCapturable c;
      c.logical_width = c.width = s.width;
      c.logical_height = c.height = s.height;
      c.path = s.node_id;
      c.physical_size_known = true;
      c.fd = *holder->session().pipewire_fd.dup();
      displays.emplace_back(std::shared_ptr<const common::WaylandCapturable>(
          std::make_shared<PipewireTarget>(std::move(c), PipelineDeps{})));
    }
    env.portal.options = &options;
    env.pipeline.server_running = [] { return true; };
    env.outputs = [this] { return outputs; };
    env.move_pointer = [](std::int32_t, std::int32_t) {};
  }
  const PipewireTarget& at(std::size_t i) const {
    return *std::dynamic_pointer_cast<const PipewireTarget>(
        std::get<std::shared_ptr<const common::WaylandCapturable>>(displays[i]));
  }
};

TEST(FillDisplaysTest, PlacesAndOrdersTheListingsTargets) {
  Fixture f({{1280, 720}, {1920, 1080}});
  f.outputs = std::make_shared<WaylandDisplays>(
      WaylandDisplays{{output("DP-1", 0, 0, 1920, 1080), output("HDMI-1", 1920, 0, 1280, 720)}, 0});

  // Without a server process nothing happens, not even the look at the record.
  f.env.pipeline.server_running = [] { return false; };
  ASSERT_TRUE(fill_displays(f.info, f.displays, f.env));
  EXPECT_EQ(f.at(0).capturable().path, 40u);

  f.env.pipeline.server_running = [] { return true; };
  auto none = fill_displays(f.info, f.displays, f.env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "RDP session info is None when filling display positions.");

  f.info.session = f.holder;
  ASSERT_TRUE(fill_displays(f.info, f.displays, f.env));
  ASSERT_EQ(f.displays.size(), 2u);
  EXPECT_EQ(f.at(0).capturable().path, 41u);
  EXPECT_EQ(f.at(0).x(), 0);
  EXPECT_TRUE(f.at(0).capturable().primary);
  EXPECT_EQ(f.at(1).capturable().path, 40u);
  EXPECT_EQ(f.at(1).x(), 1920);
  EXPECT_FALSE(f.at(1).capturable().primary);
  // The record's stream list follows the same order and positions.
  const auto streams = f.holder->streams();
  EXPECT_EQ(streams[0].node_id, 41u);
  EXPECT_EQ(streams[1].x, 1920);
  EXPECT_TRUE(f.info.stream_positions_known);
  // Every moved target holds a descriptor of its own.
  EXPECT_NE(f.at(0).capturable().fd.get(), f.at(1).capturable().fd.get());
}

TEST(FillDisplaysTest, RecordLockIsFreeWhileTheConsentIsAwaited) {
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  ASSERT_TRUE(bus);
  test_support::MockPortalScript script;
  script.answers["Start"].code = 1;
  script.answers["Start"].delay = std::chrono::milliseconds(800);
  auto portal = test_support::MockPortal::start((*bus)->address(), script);
  ASSERT_TRUE(portal) << portal.error().message();

  Fixture f({{1920, 1080}, {1920, 1080}});
  f.outputs = std::make_shared<WaylandDisplays>(
      WaylandDisplays{{output("DP-1", 0, 0, 1920, 1080), output("DP-2", 1920, 0, 1920, 1080)}, 0});
  f.info.session = f.holder;
  f.env.portal.bus_address = (*bus)->address();
  f.env.portal.server_running = [] { return true; };

  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    { std::lock_guard lock(f.info.mutex); }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(done.load());
    EXPECT_LT(waited, std::chrono::milliseconds(100));
  });
  auto r = fill_displays(f.info, f.displays, f.env);
  done = true;
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "wl-stage:start:declined:");
  // Not settled: the next run starts again from the cache or the matching.
  EXPECT_FALSE(f.info.stream_positions_known);
  EXPECT_EQ((*portal)->methods(),
            (std::vector<std::string>{"CreateSession", "SelectSources", "Start"}));
  EXPECT_NE((*portal)->calls()[1].options.find("'cursor_mode': <uint32 2>"), std::string::npos);
}

TEST(PortalReleaseTest, ReleaseEmptiesTheRecordAndItsFlag) {
  common::RdpSessionInfo info;
  {
    std::lock_guard lock(info.mutex);
    PortalSession session;
    session.pipewire_fd = socket_end();
    info.session = std::make_shared<PortalSessionHolder>(std::move(session));
  }
  info.stream_positions_known = true;
  int output_reads = 0;
  WaylandDisplayCache displays(
      DisplaySources{[&output_reads]() -> base::Result<std::vector<WaylandDisplayInfo>> {
                       ++output_reads;
                       return std::vector<WaylandDisplayInfo>{output("DP-1", 0, 0, 1920, 1080)};
                     },
                     [](const std::vector<std::string>&,
                        std::string_view) -> std::optional<std::string> { return std::nullopt; }});
  ASSERT_EQ(displays.get()->displays.size(), 1u);
  portal_state_release_task(info, displays);
  {
    std::lock_guard lock(info.mutex);
    EXPECT_EQ(info.session, nullptr);
    EXPECT_FALSE(info.stream_positions_known);
  }
  // The output list is read afresh after the release.
  displays.get();
  EXPECT_EQ(output_reads, 2);
}

}  // namespace
}  // namespace pixora::wayland
