// unit
#include "src/server/connection/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/cm_notices.h"
#include "src/server/connection/dispatch_fixture.h"
#include "src/server/interfaces/fake_displays.h"
#include "src/server/interfaces/fake_terminal_services.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::DispatchRig;
using vqz_common::log::LogCapture;
using Calls = std::vector<std::string>;
using BO = vqz::OptionMessage_BoolOption;

template <class F>
vqz::Message msg(F set) {
  vqz::Message m;
  set(m);
  return m;
}
template <class F>
vqz::Message misc(F set) {
  vqz::Message m;
  set(m.mut_misc());
  return m;
}

const auto kMouse = msg([](auto& m) { m.mut_mouse_event().mask = 1; });
const auto kKey = msg([](auto& m) { m.mut_key_event(); });
const auto kPointer = msg([](auto& m) { m.mut_pointer_device_event(); });
const auto kAudioFrame = msg([](auto& m) { m.mut_audio_frame(); });
const auto kClipboard = msg([](auto& m) { m.mut_clipboard(); });
const auto kMultiClipboards = msg([](auto& m) { m.mut_multi_clipboards().clipboards.resize(3); });
const auto kScreenshot = msg([](auto& m) {
  m.mut_screenshot_request().display = 1;
  m.mut_screenshot_request().sid = "s9";
});
const auto kRefreshAll = misc([](auto& x) { x.set_refresh_video(true); });
const auto kRefreshNone = misc([](auto& x) { x.set_refresh_video(false); });
const auto kRefreshTwo = misc([](auto& x) { x.set_refresh_video_display(2); });
const auto kPrivacyOn = misc([](auto& x) {
  x.mut_toggle_privacy_mode().impl_key = "k";
  x.mut_toggle_privacy_mode().on = true;
});
const auto kPrivacyOff = misc([](auto& x) { x.mut_toggle_privacy_mode().impl_key = "k"; });
const auto kResolution = misc([](auto& x) {
  x.mut_change_resolution().width = 800;
  x.mut_change_resolution().height = 600;
});
const auto kDisplaySize = misc([](auto& x) {
  x.mut_change_display_resolution().display = 1;
  vqz::Resolution size;
  size.width = 1024;
  size.height = 768;
  x.mut_change_display_resolution().resolution = size;
});
const auto kDisplayDefault = misc([](auto& x) { x.mut_change_display_resolution().display = 1; });
const auto kCursor = misc([](auto& x) { x.set_request_cursor_data(5); });
const auto kQuit = misc([](auto& x) { x.set_quit_host(true); });
const auto kCursorOption = misc([](auto& x) { x.mut_option().show_remote_cursor = BO::Yes; });
const auto kQualityOption = misc([](auto& x) {
  x.mut_option().image_quality = vqz::ImageQuality{3};
  x.mut_option().custom_fps = -4;
});
const auto kLowQualityOption =
    misc([](auto& x) { x.mut_option().image_quality = vqz::ImageQuality{1}; });
const auto kPersistentOption = misc([](auto& x) { x.mut_option().terminal_persistent = BO::Yes; });
const auto kDecodingsOption =
    misc([](auto& x) { x.mut_option().supported_decoding = vqz::SupportedDecoding{}; });

// A multiplexed port forward's record that names each frame it is handed.
class RecordingMux final : public interfaces::PortForwardMuxRecord {
 public:
  void handle(const vqz::PortForwardChannel& frame) override {
    testing::record_route("mux frame " + std::to_string(static_cast<int>(frame.union_case())));
  }
};

struct Case {
  const char* what;
  std::uint8_t type;
  vqz::Message message;
  Calls calls;
  std::function<void(Connection&)> setup = {};
};

// What each kind reaches under its gates (every message here is in its session's scope).
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"mouse", 0, kMouse, {"mouse"}},
      {"mouse in a camera view", 3, kMouse, {}},
      {"key", 0, kKey, {"key"}},
      {"key in a camera view", 3, kKey, {}},
      {"pointer", 0, kPointer, {"pointer"}},
      {"pointer in a camera view", 3, kPointer, {}},
      {"audio frame", 0, kAudioFrame, {"audio_frame"}},
      {"audio frame, audio off", 0, kAudioFrame, {}, [](auto& c) { c.disable_audio = true; }},
      {"clipboard", 0, kClipboard, {"clipboards 1"}},
      {"clipboard in a file transfer", 1, kClipboard, {}},
      {"clipboard in a terminal", 4, kClipboard, {}},
      {"clipboard in a camera view", 3, kClipboard, {}},
      {"clipboard, permission off", 0, kClipboard, {}, [](auto& c) { c.clipboard = false; }},
      {"clipboard, option off", 0, kClipboard, {}, [](auto& c) { c.disable_clipboard = true; }},
      {"three clipboards", 0, kMultiClipboards, {"clipboards 3"}},
      {"three clipboards in a file transfer", 1, kMultiClipboards, {}},
      {"file action", 1, msg([](auto& m) { m.mut_file_action(); }), {"file_action"}},
      {"file response", 1, msg([](auto& m) { m.mut_file_response(); }), {"file_response"}},
      {"voice call request",
       0,
       msg([](auto& m) { m.mut_voice_call_request(); }),
       {"voice_call_request"}},
      {"voice call response", 0, msg([](auto& m) { m.mut_voice_call_response(); }), {}},
      {"screenshot", 0, kScreenshot, {"screenshot display 1 s9", "refresh 1"}},
      {"screenshot of a camera", 3, kScreenshot, {"screenshot camera 1 s9", "refresh 1"}},
      {"terminal action", 4, msg([](auto& m) { m.mut_terminal_action(); }), {"terminal_action"}},
      {"port-forward channel",
       2,
       msg([](auto& m) { m.mut_port_forward_channel().mut_close().channel_id = 3; }),
       {"mux frame " +
        std::to_string(static_cast<int>(vqz::PortForwardChannel::UnionCase::kClose))},
       [](auto& c) { c.port_forward_mux = std::make_unique<RecordingMux>(); }},
      {"port-forward channel, not multiplexed",
       2,
       msg([](auto& m) { m.mut_port_forward_channel(); }),
       {}},
      {"automation", 0, msg([](auto& m) { m.mut_ui_automation_request(); }), {"automation"}},
      // Without its terminal service the connection cannot tell whose account its shell runs
      // with: the runner refuses its commands.
      {"process", 4, msg([](auto& m) { m.mut_process_request(); }), {"process 7 terminal"}},
      {"process of a desktop connection",
       0,
       msg([](auto& m) { m.mut_process_request(); }),
       {"process 7"}},
      {"process of a terminal with the program's own shell",
       4,
       msg([](auto& m) { m.mut_process_request(); }),
       {"process 7 terminal own"},
       [](auto& c) {
         c.deps.terminal_services = std::make_shared<interfaces::FakeTerminalServices>();
         c.login.terminal_service_id = "ts_1";
       }},
      {"window visibility", 1, msg([](auto& m) { m.mut_window_visibility_request(); }), {}},
      {"video frame", 0, msg([](auto& m) { m.mut_video_frame(); }), {}},
      {"cursor position", 0, msg([](auto& m) { m.mut_cursor_position(); }), {}},
      {"chat", 4, misc([](auto& x) { x.mut_chat_message().text = "hi"; }), {"cm ChatMessage hi"}},
      {"switch display",
       0,
       misc([](auto& x) { x.mut_switch_display().display = 2; }),
       {"switch_display 2"}},
      {"options as they are", 0, kCursorOption, {"options persistent=0 quality=0 cursor=2"}},
      {"camera options filtered", 3, kQualityOption, {"options persistent=0 quality=3 cursor=0"}},
      {"camera options left empty", 3, kLowQualityOption, {}},
      {"terminal options", 4, kPersistentOption, {"options persistent=2 quality=0 cursor=0"}},
      {"decodings of a file transfer",
       1,
       kDecodingsOption,
       {"options persistent=0 quality=0 cursor=0"}},
      {"decodings of a terminal", 4, kDecodingsOption, {}},
      {"audio format", 0, misc([](auto& x) { x.mut_audio_format(); }), {"audio_format"}},
      {"audio format, audio off",
       3,
       misc([](auto& x) { x.mut_audio_format(); }),
       {},
       [](auto& c) { c.disable_audio = true; }},
      {"refresh", 0, kRefreshAll, {"refresh all"}},
      {"refresh of a camera", 3, kRefreshAll, {"refresh all"}},
      {"refresh false", 0, kRefreshNone, {}},
      {"refresh in a terminal", 4, kRefreshAll, {}},
      {"refresh one display", 0, kRefreshTwo, {"refresh 2"}},
      {"refresh one in a file transfer", 1, kRefreshTwo, {}},
      {"video received",
       3,
       misc([](auto& x) { x.set_video_received(true); }),
       {"video received 7"}},
      {"restart",
       0,
       misc([](auto& x) { x.set_restart_remote_device(true); }),
       {"restart 0", "restart 1"}},
      {"restart in a file transfer",
       1,
       misc([](auto& x) { x.set_restart_remote_device(true); }),
       {}},
      {"restart, permission off",
       0,
       misc([](auto& x) { x.set_restart_remote_device(true); }),
       {},
       [](auto& c) { c.restart = false; }},
      {"resolution", 0, kResolution, {"resolution 0 current 800x600"}},
      {"resolution of a camera", 3, kResolution, {}},
      {"auto fps", 0, misc([](auto& x) { x.set_auto_adjust_fps(30); }), {"auto fps 30"}},
      {"recording", 3, misc([](auto& x) { x.set_client_record_status(true); }), {"record on"}},
      {"capture displays",
       0,
       misc([](auto& x) { x.mut_capture_displays(); }),
       {"capture_displays"}},
      {"privacy on", 0, kPrivacyOn, {"privacy on 7 k"}},
      {"privacy off", 0, kPrivacyOff, {"privacy off k"}},
      {"privacy in a camera view", 3, kPrivacyOn, {}},
      {"display resolution", 0, kDisplaySize, {"resolution 0 1 1024x768"}},
      {"display default resolution", 0, kDisplayDefault, {"resolution 0 1 default"}},
      {"display resolution of a camera", 3, kDisplaySize, {}},
      {"message query",
       0,
       misc([](auto& x) { x.mut_message_query().switch_display = 1; }),
       {"display info 1"}},
      {"message query of a camera",
       3,
       misc([](auto& x) { x.mut_message_query().switch_display = 1; }),
       {"display info 1 camera"}},
      {"cursor data", 0, kCursor, {"cursor 5"}},
      {"cursor data, keyboard off", 0, kCursor, {}, [](auto& c) { c.keyboard = false; }},
      {"cursor data, keyboard option off",
       0,
       kCursor,
       {},
       [](auto& c) { c.disable_keyboard = true; }},
      {"cursor data, cursor shown",
       0,
       kCursor,
       {"cursor 5"},
       [](auto& c) {
         c.keyboard = false;
         c.show_remote_cursor = true;
       }},
      {"quit", 1, kQuit, {"quit check 7", "quit"}},
      {"quit of an agent",
       4,
       kQuit,
       {"quit check 7 agent", "quit"},
       [](auto& c) { c.login_request->agent_connection = true; }},
      {"permission info", 0, misc([](auto& x) { x.mut_permission_info(); }), {}},
      {"virtual display", 3, misc([](auto& x) { x.mut_toggle_virtual_display(); }), {}},
      {"full speed", 0, misc([](auto& x) { x.set_full_speed_fps(60); }), {}},
      {"not authorised", 0, kKey, {}, [](auto& c) { c.authorized = false; }},
      {"single port forward",
       2,
       msg([](auto& m) { m.mut_port_forward_channel(); }),
       {},
       [](auto& c) {
         c.port_forward_stream.emplace(vqz_common::transport::testing::recording_stream(
             std::make_shared<vqz_common::transport::testing::SentLog>()));
       }},
  };
  return all;
}

TEST(Dispatch, EveryKindUnderItsGates) {
  for (const auto& c : cases()) {
    DispatchRig rig(c.type);
    if (c.setup) c.setup(*rig.conn);
    EXPECT_TRUE(rig.dispatch(c.message)) << c.what;
    EXPECT_EQ(rig.take(), c.calls) << c.what;
  }
}

TEST(Dispatch, RefusedQuitShowsTheErrorBoxAndTheHostStays) {
  DispatchRig rig(0);
  rig.services->quit_refusal = "Ein Nutzer ist verbunden";
  EXPECT_TRUE(rig.dispatch(kQuit));
  EXPECT_EQ(rig.take(), Calls{"quit check 7"});
  ASSERT_EQ(rig.sent->size(), 1u);
  const auto& box = rig.sent->front().message_box();
  EXPECT_EQ(box.msgtype, "custom-error");
  EXPECT_EQ(box.title, "Pelvantor beenden");
  EXPECT_EQ(box.text, "Ein Nutzer ist verbunden");
}

TEST(Dispatch, AnswersReachThePeerOnlyWhenThereIsOne) {
  DispatchRig rig(0);
  EXPECT_TRUE(rig.dispatch(kCursor));
  EXPECT_TRUE(rig.dispatch(misc([](auto& x) { x.mut_message_query().switch_display = 1; })));
  EXPECT_TRUE(rig.sent->empty());

  vqz::CursorData cursor;
  cursor.id = 5;
  cursor.width = 16;
  rig.services->cursors[5] = cursor;
  rig.services->info[1] = misc([](auto& x) { x.mut_switch_display().display = 1; });
  EXPECT_TRUE(rig.dispatch(kCursor));
  EXPECT_TRUE(rig.dispatch(misc([](auto& x) { x.mut_message_query().switch_display = 1; })));
  ASSERT_EQ(rig.sent->size(), 2u);
  EXPECT_EQ((*rig.sent)[0].cursor_data(), cursor);
  EXPECT_EQ((*rig.sent)[1].misc().switch_display().display, 1);
}

TEST(Dispatch, ChatAndRefreshMoveTheAutoDisconnectAndChatAsksForTheNotice) {
  DispatchRig rig(0);
  EXPECT_TRUE(rig.dispatch(misc([](auto& x) { x.mut_chat_message().text = "a"; })));
  EXPECT_TRUE(rig.conn->disconnect_notice);
  EXPECT_FALSE(rig.conn->auto_disconnect_since);  // not set: stays unset

  const auto start = rig.time.now();
  for (const auto& m :
       {misc([](auto& x) { x.mut_chat_message().text = "b"; }), kRefreshNone, kRefreshTwo}) {
    rig.conn->auto_disconnect_since = start;
    rig.time.advance(5s);
    EXPECT_TRUE(rig.dispatch(m));
    EXPECT_EQ(rig.conn->auto_disconnect_since, rig.time.now());
  }
  // A refresh the session may not ask for moves nothing.
  rig.set_type(1);
  rig.conn->auto_disconnect_since = start;
  EXPECT_TRUE(rig.dispatch(kRefreshTwo));
  EXPECT_EQ(rig.conn->auto_disconnect_since, start);
}

TEST(Dispatch, ScreenshotIsLoggedWithTheAgentFlag) {
  DispatchRig rig(0);
  rig.conn->login_request->agent_connection = true;
  EXPECT_TRUE(rig.dispatch(kScreenshot));
  const auto activity = rig.host_views->activity();
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0].first, 7);
  EXPECT_TRUE(activity[0].second.agent);
  EXPECT_EQ(std::get<interfaces::ScreenCapture>(activity[0].second.action).display, 1);
}

TEST(Dispatch, EachRestartRequestIsLogged) {
  LogCapture::get().clear();
  DispatchRig rig(0);
  rig.services->restart_errors = {"no logind", ""};
  EXPECT_TRUE(rig.dispatch(misc([](auto& x) { x.set_restart_remote_device(true); })));
  const auto lines = LogCapture::get().take_with_levels();
  EXPECT_EQ(LogCapture::count(lines, "error Failed to restart: no logind"), 1u);
  EXPECT_EQ(LogCapture::count(lines, "info Restart by the peer"), 1u);
}

// The context a request of each session type takes to the worker: only a remote-control session
// may use automation, input follows the keyboard right, answers go to the connection's queue and
// a capture for a gone server is refused with the reply dropped.
TEST(Dispatch, TheAutomationContextOfEachSessionType) {
  for (std::uint8_t type : {0, 1, 2, 3, 4}) {
    DispatchRig rig(type);
    auto displays = std::make_shared<interfaces::FakeDisplays>();
    displays->set({interfaces::DisplayRect{0, 0, 1920, 1080}});
    rig.conn->deps.displays = displays;
    rig.conn->keyboard = true;
    rig.conn->disable_keyboard = type == 3;
    const interfaces::AutomationContext context = automation_context(*rig.conn);
    EXPECT_EQ(context.conn_id, 7);
    EXPECT_EQ(context.peer_name, "peer");
    EXPECT_EQ(context.displays.size(), 1u);
    EXPECT_EQ(context.remote_control, type == 0) << int{type};
    EXPECT_EQ(context.input_allowed, type != 3) << int{type};
    EXPECT_EQ(context.outgoing, rig.conn->subscriber.main);
    ASSERT_TRUE(context.forward_capture_request);
    auto reply = vqz_common::runtime::make_unbounded_channel<interfaces::CaptureReply>(
        rig.io.get_executor());
    EXPECT_FALSE(context.forward_capture_request(0, {"r1"}, std::move(reply.sender)));
    EXPECT_TRUE(reply.receiver.closed());
  }
}

}  // namespace
}  // namespace libquorvane::server::connection
