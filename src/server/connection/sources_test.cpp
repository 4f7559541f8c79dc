#include "src/server/connection/sources.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/source_test_support.h"

namespace libquorvane::server::connection {
namespace {

using testing::RecordFixture;
using vqz_common::log::LogCapture;
using Names = std::vector<std::string>;

bool logged(std::string_view part) { return LogCapture::count(LogCapture::get().text(), part) > 0; }

vqz::Message display_info_message(std::int32_t display) {
  vqz::Message message;
  message.mut_misc().mut_switch_display().display = display;
  return message;
}

vqz::SwitchDisplay switch_to(std::int32_t display, std::int32_t width = 0,
                             std::int32_t height = 0) {
  vqz::SwitchDisplay request;
  request.display = display;
  request.width = width;
  request.height = height;
  return request;
}

// Older peers watch one display at a time; from 1.2.4 on the earlier ones stay subscribed. The
// missing service is started and entered in the table; the peer gets the new display's
// information, and the size it asked for is set (never in a camera view).
TEST(SourcesTest, SwitchDisplayByPeerVersion) {
  struct Case {
    std::string version;
    Names watched;
  };
  for (const Case& c : {Case{"1.2.3", {"monitor1"}}, Case{"1.2.4", {"monitor0", "monitor1"}},
                        Case{"", {"monitor1"}}}) {
    SCOPED_TRACE(c.version);
    RecordFixture f;
    f.login(c.version, raii::kTypeRemoteDesktop);
    f.set_displays(2);
    f.session->info[1] = display_info_message(1);
    f.server->service("monitor0")->subscribe(f.conn->subscriber);

    f.run(handle_switch_display(*f.conn, switch_to(1, 1280, 720)));

    EXPECT_EQ(f.conn->current_display, 1);
    EXPECT_EQ(f.video_subscriptions(), c.watched);
    EXPECT_EQ(f.video->calls(), (Names{"new monitor1"}));
    EXPECT_EQ(f.session->calls(), (Names{"resolution 1 1 1280x720", "display info 1"}));
    auto sent = f.peer_messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], display_info_message(1));
  }
}

TEST(SourcesTest, SwitchBeyondTheDisplaysOrToTheCurrentOneChangesNothing) {
  RecordFixture f;
  f.login("1.2.4", raii::kTypeRemoteDesktop);
  f.set_displays(2);
  f.server->service("monitor0")->subscribe(f.conn->subscriber);
  LogCapture::get().clear();
  for (std::int32_t display : {2, -1, 0}) {
    f.run(handle_switch_display(*f.conn, switch_to(display, 800, 600)));
  }
  EXPECT_TRUE(logged("Ignore switch to invalid Monitor index 2, available source count: 2"));
  EXPECT_TRUE(logged("Ignore switch to invalid Monitor index -1, available source count: 2"));
  EXPECT_EQ(f.conn->current_display, 0);
  EXPECT_EQ(f.video_subscriptions(), (Names{"monitor0"}));
  EXPECT_TRUE(f.video->calls().empty());
  EXPECT_TRUE(f.session->calls().empty());
  EXPECT_TRUE(f.peer_messages().empty());
}

// A camera view switches cameras by the camera list and never changes a resolution; with the
// server gone the switch is skipped but the peer still gets the current display's information.
TEST(SourcesTest, CameraSwitchAndServerGone) {
  RecordFixture f({"camera0"});
  f.login("1.2.3", raii::kTypeViewCamera);
  f.video->cameras = 2;
  f.server->service("camera0")->subscribe(f.conn->subscriber);
  f.run(handle_switch_display(*f.conn, switch_to(1, 640, 480)));
  EXPECT_EQ(f.video_subscriptions(), (Names{"camera1"}));
  EXPECT_EQ(f.session->calls(), (Names{"display info 1 camera"}));

  LogCapture::get().clear();
  f.run(handle_switch_display(*f.conn, switch_to(2)));
  EXPECT_TRUE(logged("Ignore switch to invalid Camera index 2, available source count: 2"));

  f.server->set_gone(true);
  f.session->clear();
  f.run(handle_switch_display(*f.conn, switch_to(0)));
  EXPECT_EQ(f.conn->current_display, 1);
  EXPECT_EQ(f.session->calls(), (Names{"display info 1 camera"}));
}

vqz::CaptureDisplays capture(std::vector<std::int32_t> add, std::vector<std::int32_t> sub,
                             std::vector<std::int32_t> set) {
  vqz::CaptureDisplays request;
  request.add = std::move(add);
  request.sub = std::move(sub);
  request.set = std::move(set);
  return request;
}

// One list applies: `add` if the peer sent one, else `sub`, else `set`; indices beyond the
// displays are dropped with a warning, and a list left empty by that changes nothing. Other
// video services (cameras too) leave only with `set`.
TEST(SourcesTest, CaptureDisplaysLists) {
  struct Case {
    const char* name;
    vqz::CaptureDisplays request;
    Names watched;
    const char* warning;
    // The flag is set afresh only when a list was applied (it starts clear).
    bool multi;
  };
  const Case cases[] = {
      {"add", capture({2}, {0}, {}), {"camera0", "monitor0", "monitor2"}, nullptr, true},
      {"add beats sub",
       capture({1, 7}, {0}, {0}),
       {"camera0", "monitor0", "monitor1"},
       "Ignore 1 invalid display indices, available source count: 3",
       true},
      {"add of invalid only",
       capture({3, -1}, {0}, {}),
       {"camera0", "monitor0"},
       "Ignore 2 invalid display indices, available source count: 3",
       false},
      {"sub",
       capture({}, {0, 5}, {1}),
       {"camera0"},
       "Ignore 1 invalid display indices, available source count: 3",
       false},
      {"set", capture({}, {}, {1, 2}), {"monitor1", "monitor2"}, nullptr, true},
      {"set of invalid only",
       capture({}, {}, {4}),
       {"camera0", "monitor0"},
       "Ignore 1 invalid display indices, available source count: 3",
       false},
      {"nothing: an empty set", capture({}, {}, {}), {}, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFixture f({"monitor0", "camera0", "window_focus"});
    f.login("1.2.4", raii::kTypeRemoteDesktop);
    f.set_displays(3);
    f.server->service("monitor0")->subscribe(f.conn->subscriber);
    f.server->service("camera0")->subscribe(f.conn->subscriber);
    LogCapture::get().clear();
    handle_capture_displays(*f.conn, c.request);
    EXPECT_EQ(f.video_subscriptions(), c.watched);
    if (c.warning) {
      EXPECT_TRUE(logged(c.warning));
    } else {
      EXPECT_FALSE(logged("invalid display indices"));
    }
    EXPECT_EQ(f.conn->multi_display, c.multi);
  }
}

// Lists as long as a peer may send: every source is started and counted once, every invalid
// entry counted in the warning.
TEST(SourcesTest, CaptureDisplaysWithHugeLists) {
  RecordFixture f({"monitor0"});
  f.login("1.2.4", raii::kTypeRemoteDesktop);
  f.set_displays(2);
  vqz::CaptureDisplays request;
  for (int i = 0; i < 1'000'000; ++i) {
    request.set.push_back(i % 2);
    request.set.push_back(i % 2 ? -i : 2 + i);
  }
  LogCapture::get().clear();
  handle_capture_displays(*f.conn, request);
  EXPECT_EQ(f.video_subscriptions(), (Names{"monitor0", "monitor1"}));
  EXPECT_EQ(f.video->calls(), (Names{"new monitor1"}));
  EXPECT_EQ(f.server->service("monitor1")->calls(), (Names{"+7"}));
  EXPECT_TRUE(logged("Ignore 1000000 invalid display indices, available source count: 2"));
  EXPECT_TRUE(f.conn->multi_display);
}

// With the window-focus option on, the focus tracking follows the number of watched displays.
TEST(SourcesTest, CaptureDisplaysMovesWindowFocusWithTheMultiDisplayFlag) {
  RecordFixture f({"monitor0", "monitor1", "window_focus"});
  f.login("1.2.4", raii::kTypeRemoteDesktop);
  f.set_displays(2);
  f.conn->follow_remote_window = true;
  handle_capture_displays(*f.conn, capture({}, {}, {0, 1}));
  EXPECT_TRUE(f.conn->multi_display);
  EXPECT_FALSE(f.subscribed("window_focus"));
  handle_capture_displays(*f.conn, capture({}, {1}, {}));
  EXPECT_FALSE(f.conn->multi_display);
  EXPECT_TRUE(f.subscribed("window_focus"));

  f.conn->follow_remote_window = false;
  handle_capture_displays(*f.conn, capture({1}, {}, {}));
  EXPECT_TRUE(f.subscribed("window_focus"));  // left alone without the option
}

TEST(SourcesTest, UpdateVideoSubscriptionsLeavesEveryUnlistedVideoService) {
  RecordFixture f({"monitor0", "monitor1", "camera0", "camera1", "audio"});
  for (const char* name : {"monitor0", "camera0", "camera1", "audio"}) {
    f.server->service(name)->subscribe(f.conn->subscriber);
  }
  f.server->with_services(interfaces::ServerLock::kWrite, [&](interfaces::ServiceMap& services) {
    update_video_subscriptions(services, f.conn->subscriber, ScreenKind::kDisplay, {1}, true, true);
  });
  EXPECT_EQ(f.video_subscriptions(), (Names{"monitor1"}));
  EXPECT_TRUE(f.subscribed("audio"));
  EXPECT_EQ(count_video_subscriptions(*f.server, f.conn->id), 1u);
}

TEST(SourcesTest, IndicesOfNegativeNameNoSource) {
  const auto indices = indices_of({0, 3, -1, std::numeric_limits<std::int32_t>::min()});
  ASSERT_EQ(indices.size(), 4u);
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[1], 3u);
  EXPECT_EQ(indices[2], std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(indices[3], std::numeric_limits<std::size_t>::max());
}

// The worker's request reaches the video service only for a display the connection watches;
// otherwise its reply channel closes without an answer.
TEST(SourcesTest, ForwardCaptureRequest) {
  RecordFixture f({"monitor0", "monitor1"});
  f.server->service("monitor1")->subscribe(f.conn->subscriber);
  std::weak_ptr<interfaces::ServerPort> server = f.server;
  auto reply = [&] {
    return vqz_common::runtime::make_unbounded_channel<interfaces::CaptureReply>(
        f.io.get_executor());
  };

  for (std::size_t index : {0u, 2u}) {
    auto channel = reply();
    EXPECT_FALSE(forward_capture_request(server, *f.video, f.conn->id, ScreenKind::kDisplay, index,
                                         {"r"}, std::move(channel.sender)));
    EXPECT_TRUE(channel.receiver.closed()) << index;
  }
  auto channel = reply();
  EXPECT_TRUE(forward_capture_request(server, *f.video, f.conn->id, ScreenKind::kDisplay, 1, {"r1"},
                                      std::move(channel.sender)));
  EXPECT_FALSE(channel.receiver.closed());
  EXPECT_EQ(f.video->calls(), (Names{"capture monitor1 r1"}));
  EXPECT_EQ(f.server->service("monitor1")->option_calls(), (Names{"refresh=1"}));

  auto gone = reply();
  std::weak_ptr<interfaces::ServerPort> none;
  EXPECT_FALSE(forward_capture_request(none, *f.video, f.conn->id, ScreenKind::kDisplay, 1, {"r2"},
                                       std::move(gone.sender)));
  EXPECT_TRUE(gone.receiver.closed());
}

}  // namespace
}  // namespace libquorvane::server::connection
