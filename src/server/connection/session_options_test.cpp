#include "src/server/connection/session_options.h"

#include <gtest/gtest.h>

#include "libs/base/proto/engine.h"
#include "libs/base/proto/wire_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/source_test_support.h"
#include "src/server/connection/voice_call.h"

namespace libquorvane::server::connection {
namespace {

using testing::RecordFixture;
using vqz_common::log::LogCapture;
using Bool = vqz::OptionMessage_BoolOption;
using Kind = interfaces::ImageQualityChoice::Kind;
using Names = std::vector<std::string>;

// Image quality as the quality controller gets it, stamped with the wall clock; only a frame
// rate of 1 to 120 is passed on.
TEST(SessionOptionsTest, QualityAndFrameRate) {
  struct Case {
    vqz::ImageQuality quality;
    std::int32_t custom;
    std::optional<interfaces::ImageQualityChoice> choice;
  };
  const Case cases[] = {
      {vqz::ImageQuality::Best, 0x3200, interfaces::ImageQualityChoice{Kind::kBest, 1.5}},
      {vqz::ImageQuality::Balanced, 0, interfaces::ImageQualityChoice{Kind::kBalanced, 0.67}},
      {vqz::ImageQuality::Low, 0, interfaces::ImageQualityChoice{Kind::kLow, 0.5}},
      {vqz::ImageQuality::NotSet, 0x3200, interfaces::ImageQualityChoice{Kind::kCustom, 1.0}},
      {vqz::ImageQuality::NotSet, 0x100, interfaces::ImageQualityChoice{Kind::kCustom, 0.2}},
      {vqz::ImageQuality::NotSet, 0x7FFFFFFF, interfaces::ImageQualityChoice{Kind::kCustom, 40.0}},
      {vqz::ImageQuality::NotSet, 0x1001FF, interfaces::ImageQualityChoice{Kind::kCustom, 0.2}},
      {vqz::ImageQuality::NotSet, 0x1C80, interfaces::ImageQualityChoice{Kind::kCustom, 0.56}},
      // The presets' own numbers in the custom field name the presets.
      {vqz::ImageQuality::NotSet, 2, interfaces::ImageQualityChoice{Kind::kLow, 0.5}},
      {vqz::ImageQuality::NotSet, 3, interfaces::ImageQualityChoice{Kind::kBalanced, 0.67}},
      {vqz::ImageQuality::NotSet, 4, interfaces::ImageQualityChoice{Kind::kBest, 1.5}},
      {vqz::ImageQuality::NotSet, 5, interfaces::ImageQualityChoice{Kind::kCustom, 0.2}},
      {vqz::ImageQuality::NotSet, 0, std::nullopt},
      {vqz::ImageQuality::NotSet, -0x3200, std::nullopt},
      {static_cast<vqz::ImageQuality>(1), 0x3200, std::nullopt},
      {static_cast<vqz::ImageQuality>(9), 0x3200, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.quality) << " " << c.custom);
    RecordFixture f;
    vqz::OptionMessage options;
    options.image_quality = c.quality;
    options.custom_image_quality = c.custom;
    f.run(update_options(*f.conn, options));
    if (!c.choice) {
      EXPECT_TRUE(f.video->image_quality.empty());
      continue;
    }
    ASSERT_EQ(f.video->image_quality.size(), 1u);
    const auto& call = f.video->image_quality[0];
    EXPECT_EQ(call.conn_id, f.conn->id);
    EXPECT_EQ(call.choice.kind, c.choice->kind);
    EXPECT_DOUBLE_EQ(call.choice.ratio, c.choice->ratio);
    EXPECT_EQ(call.stamp_ms, wall_ms(*f.conn));
  }

  RecordFixture f;
  for (std::int32_t fps : {0, 121, -1, 1, 120, 30}) {
    vqz::OptionMessage options;
    options.custom_fps = fps;
    f.run(update_options(*f.conn, options));
  }
  vqz::OptionMessage decoding;
  decoding.supported_decoding.mut().ability_vp9 = 1;
  f.run(update_options(*f.conn, decoding));
  EXPECT_EQ(f.video->calls(),
            (Names{"custom_fps 7 1", "custom_fps 7 120", "custom_fps 7 30", "decoding 7"}));
}

// A peer's option record padded with a large unknown field logs a line of bounded length, not
// its whole form (each unknown byte prints as a number of its own).
TEST(SessionOptionsTest, APaddedRecordLogsABoundedLine) {
  RecordFixture f;
  f.login("1.2.3", raii::kTypeRemoteDesktop);
  std::vector<std::uint8_t> encoded;
  base::proto::testing::append_unknown_field(encoded, 900, 1 << 20);
  auto padded =
      base::proto::parse_from_bytes<vqz::OptionMessage>(std::span<const std::uint8_t>(encoded));
  ASSERT_TRUE(padded);
  LogCapture::get().take();
  f.run(update_options(*f.conn, *padded));
  const auto lines = LogCapture::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Option update: OptionMessage { ")) << lines[0].substr(0, 200);
  EXPECT_LT(lines[0].size(), 8192u);
}

TEST(SessionOptionsTest, NothingSetOnlyLogs) {
  RecordFixture f;
  f.login("1.2.3", raii::kTypeRemoteDesktop);
  for (const char* name : {"audio", "clipboard", "mouse_cursor"}) {
    f.server->service(name)->subscribe(f.conn->subscriber);
  }
  LogCapture::get().take();
  f.run(update_options(*f.conn, vqz::OptionMessage{}));
  const auto lines = LogCapture::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Option update: ")) << lines[0];
  EXPECT_TRUE(f.video->calls().empty());
  EXPECT_TRUE(f.video->image_quality.empty());
  for (const char* name : {"audio", "clipboard", "mouse_cursor", "mouse_pos", "window_focus"}) {
    EXPECT_EQ(f.server->service(name)->calls().size(),
              std::string(name) == "mouse_pos" || std::string(name) == "window_focus" ? 0u : 1u)
        << name;
  }
  EXPECT_TRUE(f.peer_messages().empty());
  EXPECT_TRUE(f.input_items().empty());
  EXPECT_TRUE(f.overlay->calls().empty());
  EXPECT_TRUE(f.session->calls().empty());
}

// Which services a connection watches after one option, from a start where it watches the
// desktop services its permissions allow.
TEST(SessionOptionsTest, ServiceSubscriptions) {
  struct Case {
    const char* name;
    std::function<void(vqz::OptionMessage&)> set;
    std::function<void(Connection&, RecordFixture&)> before;
    Names watched;
  };
  auto none = [](Connection&, RecordFixture&) {};
  const Case cases[] = {
      {"remote cursor off keeps the cursor shapes while the keyboard is allowed",
       [](auto& o) { o.show_remote_cursor = Bool::No; },
       none,
       {"audio", "clipboard", "mouse_cursor"}},
      {"remote cursor on",
       [](auto& o) { o.show_remote_cursor = Bool::Yes; },
       none,
       {"audio", "clipboard", "mouse_cursor", "mouse_pos"}},
      {"remote cursor off without the keyboard permission",
       [](auto& o) { o.show_remote_cursor = Bool::No; },
       [](Connection& c, RecordFixture&) { c.keyboard = false; },
       {"audio", "clipboard"}},
      {"keyboard disabled drops clipboard and cursor shapes",
       [](auto& o) { o.disable_keyboard = Bool::Yes; },
       none,
       {"audio"}},
      {"keyboard disabled keeps the cursor shapes of a shown remote cursor",
       [](auto& o) { o.disable_keyboard = Bool::Yes; },
       [](Connection& c, RecordFixture&) { c.show_remote_cursor = true; },
       {"audio", "mouse_cursor"}},
      {"clipboard disabled",
       [](auto& o) { o.disable_clipboard = Bool::Yes; },
       none,
       {"audio", "mouse_cursor"}},
      {"one-way clipboard redirection",
       [](auto& o) { o.disable_clipboard = Bool::No; },
       [](Connection&, RecordFixture& f) { f.builtins["one-way-clipboard-redirection"] = "Y"; },
       {"audio", "mouse_cursor"}},
      {"audio disabled",
       [](auto& o) { o.disable_audio = Bool::Yes; },
       none,
       {"clipboard", "mouse_cursor"}},
      {"audio without the permission",
       [](auto& o) { o.disable_audio = Bool::No; },
       [](Connection& c, RecordFixture&) { c.audio = false; },
       {"clipboard", "mouse_cursor"}},
      {"focused window followed",
       [](auto& o) { o.follow_remote_window = Bool::Yes; },
       none,
       {"audio", "clipboard", "mouse_cursor", "window_focus"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFixture f;
    f.login("1.3.0", raii::kTypeRemoteDesktop);
    for (const char* name : {"audio", "clipboard", "mouse_cursor"}) {
      f.server->service(name)->subscribe(f.conn->subscriber);
    }
    c.before(*f.conn, f);
    vqz::OptionMessage options;
    c.set(options);
    f.run(update_options(*f.conn, options));
    Names watched;
    for (const char* name : {"audio", "clipboard", "mouse_cursor", "mouse_pos", "window_focus"}) {
      if (f.subscribed(name)) watched.push_back(name);
    }
    EXPECT_EQ(watched, c.watched);
  }
}

// A camera view hears this computer only during a voice call.
TEST(SessionOptionsTest, CameraViewAudioOnlyDuringACall) {
  for (bool call : {false, true}) {
    SCOPED_TRACE(call);
    RecordFixture f;
    f.login("1.3.0", raii::kTypeViewCamera);
    f.conn->voice_call_active = call;
    vqz::OptionMessage options;
    options.disable_audio = Bool::No;
    f.run(update_options(*f.conn, options));
    EXPECT_EQ(f.subscribed("audio"), call);
    options.disable_audio = Bool::Yes;
    f.run(update_options(*f.conn, options));
    EXPECT_FALSE(f.subscribed("audio"));
  }
}

// Privacy mode through the options is for peers before 1.2.4 that may use the keyboard.
TEST(SessionOptionsTest, PrivacyModeForOlderPeersOnly) {
  struct Case {
    std::string version;
    bool keyboard;
    bool permitted;
    Names calls;
  };
  for (const Case& c : {Case{"1.2.3", true, true, {"privacy on 7 "}}, Case{"1.2.4", true, true, {}},
                        Case{"1.3.0", true, true, {}}, Case{"1.2.3", false, true, {}},
                        Case{"1.2.3", true, false, {}}}) {
    SCOPED_TRACE(c.version + (c.keyboard ? " keyboard" : "") + (c.permitted ? " permitted" : ""));
    RecordFixture f;
    f.login(c.version, raii::kTypeRemoteDesktop);
    f.conn->keyboard = c.keyboard;
    f.conn->privacy_mode = c.permitted;
    f.privacy->is_supported = true;
    f.privacy->owner = f.conn->id;
    vqz::OptionMessage options;
    options.privacy_mode = Bool::Yes;
    f.run(update_options(*f.conn, options));
    EXPECT_EQ(f.session->calls(), c.calls);

    options.privacy_mode = Bool::No;
    f.run(update_options(*f.conn, options));
    const bool off = c.version == "1.2.3" && c.keyboard;
    EXPECT_EQ(f.privacy->turn_offs.load(), off ? 1 : 0);
    auto sent = f.peer_messages();
    ASSERT_EQ(sent.size(), off ? 1u : 0u);
    if (off) {
      EXPECT_EQ(sent[0].misc().back_notification().privacy_mode_state(),
                vqz::BackNotification_PrivacyModeState::PrvOffSucceeded);
    }
  }
}

// Blocking the local input needs both the keyboard and the block-input permission.
TEST(SessionOptionsTest, BlockInput) {
  using State = vqz::BackNotification_BlockInputState;
  RecordFixture f;
  f.login("1.3.0", raii::kTypeRemoteDesktop);
  vqz::OptionMessage options;
  options.block_input = Bool::Yes;
  f.run(update_options(*f.conn, options));
  options.block_input = Bool::No;
  f.run(update_options(*f.conn, options));
  auto items = f.input_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(std::get<interfaces::BlockInput>(items[0]).on);
  EXPECT_FALSE(std::get<interfaces::BlockInput>(items[1]).on);
  EXPECT_TRUE(f.peer_messages().empty());

  for (bool keyboard : {true, false}) {
    f.conn->keyboard = keyboard;
    f.conn->block_input = !keyboard;
    for (Bool value : {Bool::Yes, Bool::No}) {
      options.block_input = value;
      f.run(update_options(*f.conn, options));
    }
  }
  EXPECT_TRUE(f.input_items().empty());
  auto sent = f.peer_messages();
  ASSERT_EQ(sent.size(), 4u);
  const State expected[] = {State::BlkOnFailed, State::BlkOffFailed, State::BlkOnFailed,
                            State::BlkOffFailed};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& notice = sent[i].misc().back_notification();
    EXPECT_EQ(notice.block_input_state(), expected[i]);
    EXPECT_EQ(notice.details, "No permission");
  }
}

// The overlay of the peer's cursor: on X11 it starts and ends by the connection's name; under
// Wayland it needs Xwayland, and without it a Yes gets the message box.
TEST(SessionOptionsTest, ShowMyCursor) {
  struct Case {
    bool x11;
    bool xwayland;
    Names calls;
    bool box;
  };
  for (const Case& c :
       {Case{true, false, {"start 7-cursor", "end 7-cursor"}, false},
        Case{false, true, {"xwayland?", "start 7-cursor", "xwayland?", "end 7-cursor"}, false},
        Case{false, false, {"xwayland?", "xwayland?"}, true}}) {
    SCOPED_TRACE(::testing::Message() << c.x11 << c.xwayland);
    RecordFixture f;
    f.overlay->x11 = c.x11;
    f.overlay->xwayland = c.xwayland;
    vqz::OptionMessage options;
    options.show_my_cursor = Bool::Yes;
    f.run(update_options(*f.conn, options));
    EXPECT_TRUE(f.conn->show_my_cursor);
    options.show_my_cursor = Bool::No;
    f.run(update_options(*f.conn, options));
    EXPECT_FALSE(f.conn->show_my_cursor);
    EXPECT_EQ(f.overlay->calls(), c.calls);
    auto sent = f.peer_messages();
    ASSERT_EQ(sent.size(), c.box ? 1u : 0u);
    if (c.box) {
      ASSERT_TRUE(sent[0].has_message_box());
      EXPECT_EQ(sent[0].message_box().msgtype, "nook-nocancel-hasclose");
      EXPECT_EQ(sent[0].message_box().title, "Show my cursor");
      EXPECT_EQ(sent[0].message_box().text,
                "This feature is not supported on native Wayland, please install XWayland or "
                "switch to X11.");
    }
  }
}

// Each No/Yes field is recorded; NotSet and values no option has leave the record alone.
TEST(SessionOptionsTest, RecordsThePeersChoices) {
  RecordFixture f;
  vqz::OptionMessage options;
  options.lock_after_session_end = Bool::Yes;
  options.follow_remote_cursor = Bool::Yes;
  options.terminal_persistent = Bool::Yes;
  f.run(update_options(*f.conn, options));
  EXPECT_TRUE(f.conn->lock_after_session_end);
  EXPECT_TRUE(f.conn->cursor_relay);
  EXPECT_TRUE(f.conn->terminal_persistent);

  options.lock_after_session_end = static_cast<Bool>(7);
  options.follow_remote_cursor = Bool::NotSet;
  options.terminal_persistent = Bool::No;
  f.run(update_options(*f.conn, options));
  EXPECT_TRUE(f.conn->lock_after_session_end);
  EXPECT_TRUE(f.conn->cursor_relay);
  EXPECT_FALSE(f.conn->terminal_persistent);
}

// The terminal service of the session keeps its terminals after the connection when asked; a
// connection attached to no terminal service changes nothing.
TEST(SessionOptionsTest, TerminalPersistence) {
  RecordFixture f;
  f.login("1.3.0", raii::kTypeTerminal);
  vqz::OptionMessage options;
  options.terminal_persistent = vqz::OptionMessage_BoolOption::Yes;
  f.run(update_options(*f.conn, options));
  EXPECT_TRUE(f.terminals->calls().empty());

  ASSERT_TRUE(f.terminals->sessions().add("ts_1", false, f.time.wall_now()));
  f.conn->login.terminal_service_id = "ts_1";
  f.run(update_options(*f.conn, options));
  EXPECT_TRUE(f.terminals->sessions().find("ts_1")->persistent);
  options.terminal_persistent = vqz::OptionMessage_BoolOption::No;
  f.run(update_options(*f.conn, options));
  EXPECT_FALSE(f.terminals->sessions().find("ts_1")->persistent);
  EXPECT_EQ(f.terminals->calls(), (Names{"persistent ts_1 on", "persistent ts_1 off"}));
}

}  // namespace
}  // namespace libquorvane::server::connection
