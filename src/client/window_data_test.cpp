// What each item of the session window does to the peer, the page and the loop record.

#include "src/client/window_data.h"

#include <gtest/gtest.h>

#include "src/client/session_test_support.h"
#include "src/client/window_data_fixture.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

using testing::WindowRig;
using D = SessionData;

vqz::Message misc_with(auto set) {
  vqz::Message m;
  set(m.mut_misc());
  return m;
}

void add_handler(WindowRig& rig, std::uint64_t display,
                 std::optional<MediaReceiver>* receiver_out = nullptr) {
  auto channel = vqz_common::runtime::make_unbounded_channel<MediaItem>(rig.io.get_executor());
  rig.loop->video_handlers[display] = VideoHandlerEntry{
      channel.sender, std::make_shared<VideoFrameQueue>(), std::make_shared<VideoHandlerState>()};
  if (receiver_out) *receiver_out = std::move(channel.receiver);
}

TEST(WindowData, CloseSendsAnEmptyReasonUnlessThePeerGaveOne) {
  WindowRig rig;
  EXPECT_FALSE(rig.handle(D::Close{}));
  ASSERT_EQ(rig.sent().size(), 1u);
  ASSERT_TRUE(rig.sent()[0].misc().has_close_reason());
  EXPECT_EQ(rig.sent()[0].misc().close_reason(), "");

  WindowRig closed;
  closed.loop->closed_by_peer = true;
  EXPECT_FALSE(closed.handle(D::Close{}));
  EXPECT_TRUE(closed.sent().empty());
}

TEST(WindowData, FileClipboardBeforeLoginNeverReachesThePeer) {
  WindowRig rig;
  rig.loop->initial_clipboard_sync_pending = true;
  vqz::Message cliprdr;
  cliprdr.mut_cliprdr().mut_format_list();
  vqz::Message clipboard;
  clipboard.mut_clipboard().content = base::proto::Bytes(std::string_view("text"));
  EXPECT_TRUE(rig.handle(D::Message{cliprdr}));
  EXPECT_TRUE(rig.loop->initial_clipboard_sync_pending);
  EXPECT_TRUE(rig.handle(D::Message{clipboard}));
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(rig.sent()[0].has_clipboard());
  EXPECT_FALSE(rig.loop->initial_clipboard_sync_pending);

  // After login the format list goes and clears the pending mark.
  rig.loop->peer_info_handled = true;
  rig.loop->initial_clipboard_sync_pending = true;
  EXPECT_TRUE(rig.handle(D::Message{cliprdr}));
  ASSERT_EQ(rig.sent().size(), 2u);
  EXPECT_TRUE(rig.sent()[1].has_cliprdr());
  EXPECT_FALSE(rig.loop->initial_clipboard_sync_pending);
}

TEST(WindowData, RefreshMarksTheHandlersItNames) {
  WindowRig rig;
  add_handler(rig, 0);
  add_handler(rig, 1);
  rig.handle(D::Message{misc_with([](vqz::Misc& m) { m.set_refresh_video_display(1); })});
  EXPECT_FALSE(rig.loop->video_handlers[0].state->take_refresh());
  EXPECT_TRUE(rig.loop->video_handlers[1].state->take_refresh());
  // A display without a handler: nothing to mark, the message still goes.
  rig.handle(D::Message{misc_with([](vqz::Misc& m) { m.set_refresh_video_display(7); })});
  rig.handle(D::Message{misc_with([](vqz::Misc& m) { m.set_refresh_video(true); })});
  EXPECT_TRUE(rig.loop->video_handlers[0].state->take_refresh());
  EXPECT_TRUE(rig.loop->video_handlers[1].state->take_refresh());
  EXPECT_EQ(rig.sent().size(), 3u);
}

TEST(WindowData, InitialClipboardIsConsideredOnceAndOnlyWhenFresh) {
  vqz::Message content;
  content.mut_clipboard().content = base::proto::Bytes(std::string_view("hello"));
  struct Case {
    const char* name;
    bool pending;
    bool keyboard;
    std::uint64_t item_generation;
    bool sent;
    bool resynced;
  };
  const Case cases[] = {
      {"not pending", false, true, 5, false, false},
      {"fresh", true, true, 5, true, false},
      {"keyboard not permitted", true, false, 5, false, false},
      {"stale", true, true, 4, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowRig rig;
    rig.clipboard->generation_value = 5;
    rig.session().keyboard->set(c.keyboard);
    rig.session().lc->write([](SessionLoginConfig& lc) { lc.peer_info = vqz::PeerInfo{}; });
    rig.loop->initial_clipboard_sync_pending = c.pending;
    EXPECT_TRUE(rig.handle(D::InitialClipboard{content, c.item_generation}));
    EXPECT_EQ(rig.sent().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(rig.loop->initial_clipboard_sync_pending, c.resynced);
    if (c.resynced) {
      // The loop's own synchronisation runs again and queues a new item, read afresh.
      auto item = rig.queued();
      ASSERT_TRUE(item);
      auto* again = std::get_if<D::InitialClipboard>(&item->item);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->generation, 5u);
    }
    // A second item finds the mark cleared.
    if (c.sent) {
      EXPECT_TRUE(rig.handle(D::InitialClipboard{content, c.item_generation}));
      EXPECT_EQ(rig.sent().size(), 1u);
    }
  }
}

// The initial clipboard reaches an old peer as its text alone: it does not take several formats.
TEST(WindowData, InitialClipboardGoesInTheFormThePeerTakes) {
  vqz::Message content;
  auto& several = content.mut_multi_clipboards().clipboards;
  several.emplace_back().format = vqz::ClipboardFormat::Text;
  several.back().content = base::proto::Bytes(std::string_view("hello"));
  several.emplace_back().format = vqz::ClipboardFormat::Html;
  WindowRig rig;
  rig.session().lc->write([](SessionLoginConfig& lc) {
    lc.peer_info = vqz::PeerInfo{};
    lc.version = peer_version_number("1.2.9");
    lc.peer_platform = "Windows";
  });
  rig.loop->initial_clipboard_sync_pending = true;
  EXPECT_TRUE(rig.handle(D::InitialClipboard{content, rig.clipboard->generation()}));
  ASSERT_EQ(rig.sent().size(), 1u);
  ASSERT_TRUE(rig.sent()[0].has_clipboard());
  EXPECT_EQ(rig.sent()[0].clipboard().content, base::proto::Bytes(std::string_view("hello")));
}

// Only a remote-control session shares the clipboard: the others neither start the initial
// synchronisation after the login nor send an initial clipboard the window queued.
TEST(WindowData, InitialClipboardOnlyInARemoteControlSession) {
  test_support::TempHome home;
  vqz::Message content;
  content.mut_clipboard().content = base::proto::Bytes(std::string_view("secret"));
  vqz::Message login;
  auto& info = login.mut_login_response().mut_peer_info();
  info.version = "1.4.2";
  info.platform = "Linux";
  info.platform_additions = R"({"support_view_camera":true})";
  info.features.mut().terminal = true;
  const auto bytes = testing::encoded(login);
  const std::pair<const char*, std::uint8_t> kinds[] = {{"remote control", kConnDefault},
                                                        {"file transfer", kConnFileTransfer},
                                                        {"camera view", kConnViewCamera},
                                                        {"terminal", kConnTerminal}};
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    const bool shares = kind == kConnDefault;
    WindowRig rig(kind);
    EXPECT_TRUE(
        rig.run(io_loop_handle_message(*rig.loop, base::proto::Bytes(std::span(bytes)), rig.peer)));
    EXPECT_EQ(rig.loop->initial_clipboard_sync_pending, shares);
    rig.loop->initial_clipboard_sync_pending = true;
    EXPECT_TRUE(rig.handle(D::InitialClipboard{content, rig.clipboard->generation()}));
    EXPECT_EQ(rig.sent().size(), shares ? 1u : 0u);
  }
}

TEST(WindowData, ElevationMarkStaysWhenTheSendFails) {
  WindowRig rig;
  rig.handle(D::ElevateDirect{});
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(rig.sent()[0].misc().elevation_request().direct());
  EXPECT_TRUE(rig.loop->elevation_requested);

  WindowRig failing;
  failing.peer_log->fail = true;
  EXPECT_TRUE(failing.handle(D::ElevateWithLogon{"admin", "secret"}));
  EXPECT_TRUE(failing.loop->elevation_requested);
  failing.peer_log->fail = false;
  failing.handle(D::ElevateWithLogon{"admin", "secret"});
  ASSERT_EQ(failing.sent().size(), 1u);
  EXPECT_EQ(failing.sent()[0].misc().elevation_request().logon().username, "admin");
  EXPECT_EQ(failing.sent()[0].misc().elevation_request().logon().password, "secret");
}

TEST(WindowData, VoiceCallRequestAndClose) {
  WindowRig rig;
  rig.handle(D::RequestVoiceCall{});
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_TRUE(rig.sent()[0].voice_call_request().is_connect);
  EXPECT_EQ(rig.sent()[0].voice_call_request().req_timestamp, 1700000000123);
  EXPECT_EQ(rig.loop->voice_call_request_timestamp, 1700000000123);
  EXPECT_EQ(rig.ui->calls_of("onVoiceCallWaiting"), std::vector<std::string>{"[]"});

  auto stopped = std::make_shared<bool>(false);
  rig.loop->voice_call_stop = std::shared_ptr<void>(nullptr, [stopped](void*) { *stopped = true; });
  rig.handle(D::CloseVoiceCall{});
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(rig.loop->voice_call_stop, nullptr);
  ASSERT_EQ(rig.sent().size(), 2u);
  EXPECT_FALSE(rig.sent()[1].voice_call_request().is_connect);
  EXPECT_EQ(rig.ui->calls_of("onVoiceCallClosed"),
            std::vector<std::string>{"[\"Closed manually by the peer\"]"});

  // The peer accepting the request after the user closed the call starts no microphone.
  vqz::Message accepted;
  accepted.mut_voice_call_response().req_timestamp = 1700000000123;
  accepted.mut_voice_call_response().accepted = true;
  const auto bytes = testing::encoded(accepted);
  EXPECT_TRUE(
      rig.run(io_loop_handle_message(*rig.loop, base::proto::Bytes(std::span(bytes)), rig.peer)));
  EXPECT_EQ(rig.loop->voice_call_stop, nullptr);
  EXPECT_TRUE(rig.audio->calls().empty());
  EXPECT_TRUE(rig.ui->calls_of("onVoiceCallStart").empty());
}

TEST(WindowData, ResetDecoderReachesOnlyTheNamedHandler) {
  WindowRig rig;
  std::optional<MediaReceiver> first;
  std::optional<MediaReceiver> second;
  add_handler(rig, 0, &first);
  add_handler(rig, 1, &second);
  rig.handle(D::ResetDecoder{std::size_t{5}});
  EXPECT_FALSE(first->try_receive());
  EXPECT_FALSE(second->try_receive());
  rig.handle(D::ResetDecoder{std::size_t{1}});
  EXPECT_FALSE(first->try_receive());
  auto item = second->try_receive();
  ASSERT_TRUE(item);
  EXPECT_TRUE(std::holds_alternative<MediaReset>(*item));
  rig.handle(D::ResetDecoder{});
  EXPECT_TRUE(first->try_receive());
  EXPECT_TRUE(second->try_receive());
  EXPECT_TRUE(rig.sent().empty());
}

TEST(WindowData, ScreenshotRecordingAndInertItems) {
  WindowRig rig;
  rig.handle(D::TakeScreenshot{2, "sid-1"});
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].screenshot_request().display, 2);
  EXPECT_EQ(rig.sent()[0].screenshot_request().sid, "sid-1");

  rig.session().lc->write([](SessionLoginConfig& lc) { lc.record_permission = true; });
  rig.handle(D::RecordScreen{true});
  EXPECT_TRUE(rig.session().lc->read([](const SessionLoginConfig& lc) { return lc.record_wish; }));
  EXPECT_EQ(rig.ui->calls_of("updateRecordStatus"), std::vector<std::string>{"[true]"});

  rig.ui->clear();
  const std::size_t before = rig.sent().size();
  for (SessionData item : {SessionData(D::InsecureAbort{}), SessionData(D::InsecureContinue{}),
                           SessionData(D::RemovePortForward{80}),
                           SessionData(D::AddPortForward{"h", 1, 2}), SessionData(D::NewRdp{})}) {
    EXPECT_TRUE(rig.handle(std::move(item)));
  }
  EXPECT_EQ(rig.sent().size(), before);
  EXPECT_TRUE(rig.ui->calls().empty());
}

// The clipboard is shared only while the peer permits both the clipboard and the keyboard and
// the peer's settings neither disable the clipboard nor make the session view-only.
TEST(WindowData, ClipboardMayBeUsedOnlyWithEveryPermission) {
  struct Case {
    bool clipboard, keyboard, disabled, view_only, may;
  };
  const Case cases[] = {
      {true, true, false, false, true},   {true, false, false, false, false},
      {false, true, false, false, false}, {true, true, true, false, false},
      {true, true, false, true, false},   {false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Session session;
    session.clipboard->set(c.clipboard);
    session.keyboard->set(c.keyboard);
    session.lc->write([&](SessionLoginConfig& lc) {
      lc.config.disable_clipboard = c.disabled;
      lc.config.view_only = c.view_only;
    });
    EXPECT_EQ(clipboard_may_be_used(session), c.may)
        << c.clipboard << c.keyboard << c.disabled << c.view_only;
  }
}

TEST(WindowData, TestDelayIsAnsweredUnlessItIsOurOwn) {
  WindowRig rig;
  vqz::TestDelay delay;
  delay.time = 42;
  delay.last_delay = 17;
  delay.target_bitrate = 900;
  rig.run(handle_test_delay(rig.session(), delay, rig.peer));
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].test_delay(), delay);
  EXPECT_EQ(rig.ui->calls_of("updateQualityStatus"),
            std::vector<std::string>{"[null,null,17,900,null,null]"});

  delay.from_client = true;
  rig.run(handle_test_delay(rig.session(), delay, rig.peer));
  EXPECT_EQ(rig.sent().size(), 1u);
}

}  // namespace
}  // namespace libquorvane::client
