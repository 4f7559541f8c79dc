// unit
#include "src/server/connection/scope_check.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/dispatch.h"
#include "src/server/connection/dispatch_fixture.h"

namespace libquorvane::server::connection {
namespace {

using testing::DispatchRig;
using vqz_common::log::LogCapture;

// The message a peer's bytes decode to (an empty one when they do not).
vqz::Message decoded(std::vector<std::uint8_t> wire) {
  auto m = base::proto::parse_message_from_bytes(std::span<const std::uint8_t>(wire));
  return m ? std::move(*m) : vqz::Message{};
}
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// Field `number` with an empty value (a zero for the scalar ones), as a peer would send it.
std::vector<std::uint8_t> empty_field(std::uint32_t number, bool scalar) {
  std::vector<std::uint8_t> out;
  put_varint(out, (std::uint64_t{number} << 3) | (scalar ? 0 : 2));
  put_varint(out, 0);
  return out;
}
// The scalar members of the two unions (the others are messages or texts).
const std::set<std::uint32_t> kScalarMessageFields = {14};
const std::set<std::uint32_t> kScalarMiscFields = {10, 12, 14, 15, 16, 17, 20,  27,
                                                   28, 29, 31, 35, 38, 39, 1000};

// Every `Message` kind and `Misc` variant the schema has, by its name.
std::map<std::string, vqz::Message> every_kind() {
  std::map<std::string, vqz::Message> out;
  for (std::uint32_t n = 1; n <= 1005; ++n) {
    auto m = decoded(empty_field(n, kScalarMessageFields.contains(n)));
    if (auto k = message_kind_index(m.union_case()); k && !m.has_misc())
      out[std::string(kMessageKindNames[*k])] = std::move(m);
  }
  for (std::uint32_t n = 1; n <= 1000; ++n) {
    auto misc = empty_field(n, kScalarMiscFields.contains(n));
    std::vector<std::uint8_t> wire;
    put_varint(wire, (19 << 3) | 2);
    put_varint(wire, misc.size());
    wire.insert(wire.end(), misc.begin(), misc.end());
    auto m = decoded(wire);
    if (auto k = misc_kind_index(m.misc().union_case()))
      out["misc." + std::string(kMiscKindNames[*k])] = std::move(m);
  }
  return out;
}

// What a session of each kind accepts, as the host's rules state it.
const std::map<int, std::set<std::string>> kInScope = {
    {1,
     {"clipboard", "multi_clipboards", "file_action", "file_response", "window_visibility_request",
      "misc.refresh_video", "misc.refresh_video_display", "misc.quit_host"}},
    {2, {"port_forward_channel", "misc.refresh_video", "misc.refresh_video_display"}},
    {3,
     {"clipboard", "multi_clipboards", "mouse_event", "audio_frame", "key_event",
      "voice_call_request", "voice_call_response", "pointer_device_event", "screenshot_request",
      "misc.chat_message", "misc.switch_display", "misc.audio_format", "misc.refresh_video",
      "misc.video_received", "misc.change_resolution", "misc.client_record_status",
      "misc.capture_displays", "misc.refresh_video_display", "misc.toggle_virtual_display",
      "misc.toggle_privacy_mode", "misc.change_display_resolution", "misc.message_query",
      // An empty option message passes the camera filter.
      "misc.option"}},
    {4,
     {"clipboard", "multi_clipboards", "terminal_action", "process_request",
      "window_visibility_request", "misc.refresh_video", "misc.refresh_video_display",
      "misc.chat_message", "misc.quit_host",
      // An empty option message passes the terminal filter.
      "misc.option"}},
};
const std::set<std::string> kNamedKinds = {"mouse_event",
                                           "audio_frame",
                                           "key_event",
                                           "clipboard",
                                           "file_action",
                                           "file_response",
                                           "voice_call_request",
                                           "voice_call_response",
                                           "pointer_device_event",
                                           "multi_clipboards",
                                           "screenshot_request",
                                           "screenshot_response",
                                           "terminal_action",
                                           "terminal_response",
                                           "port_forward_channel",
                                           "os_login",
                                           "process_request",
                                           "window_visibility_request",
                                           "window_visibility_response"};
const std::set<std::string> kNamedMisc = {
    "chat_message",         "switch_display",         "option",
    "audio_format",         "switch_sides_request",   "change_resolution",
    "client_record_status", "capture_displays",       "toggle_virtual_display",
    "toggle_privacy_mode",  "selected_sid",           "change_display_resolution",
    "message_query",        "follow_current_display", "quit_host"};

std::optional<std::string> expected_name(int type, const std::string& kind) {
  const bool everywhere =
      kind == "test_delay" || kind == "login_request" || kind == "misc.close_reason";
  if (everywhere || type == 0) return std::nullopt;
  if (type != 255 && kInScope.at(type).contains(kind)) return std::nullopt;
  if (type == 255) return "session.auth_type";
  if (kind.starts_with("misc.")) {
    return kNamedMisc.contains(kind.substr(5)) ? kind : std::string("misc.other");
  }
  return kNamedKinds.contains(kind) ? kind : std::string("message.other");
}

TEST(ScopeCheck, EveryTypeAgainstEveryKindAndMiscVariant) {
  const auto kinds = every_kind();
  ASSERT_EQ(kinds.size(), kMessageKinds - 1 + kMiscKinds);  // `misc` itself only by variant
  for (int type : {0, 1, 2, 3, 4, 255, 9}) {
    for (const auto& [kind, message] : kinds) {
      const auto got = out_of_scope_message_name(static_cast<std::uint8_t>(type), message);
      EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt,
                expected_name(type == 9 ? 255 : type, kind))
          << "type " << type << ", " << kind;
    }
  }
}

TEST(ScopeCheck, EmptyUnionsAndOptionsByTheirFields) {
  using BO = vqz::OptionMessage_BoolOption;
  auto option = [](auto set) {
    vqz::Message m;
    set(m.mut_misc().mut_option());
    return m;
  };
  const auto decodings_only =
      option([](auto& o) { o.supported_decoding = vqz::SupportedDecoding{}; });
  const auto decodings_and_fps = option([](auto& o) {
    o.supported_decoding = vqz::SupportedDecoding{};
    o.custom_fps = 30;
  });
  const auto persistent = option([](auto& o) { o.terminal_persistent = BO::Yes; });
  const auto persistent_and_cursor = option([](auto& o) {
    o.terminal_persistent = BO::Yes;
    o.show_remote_cursor = BO::Yes;
  });
  const auto quality = option([](auto& o) { o.image_quality = vqz::ImageQuality{3}; });
  const auto camera_cursor = option([](auto& o) { o.show_remote_cursor = BO::No; });
  vqz::Message empty_misc;
  empty_misc.mut_misc();

  struct Case {
    int type;
    const vqz::Message& message;
    std::optional<std::string_view> name;
  };
  const vqz::Message empty;
  const Case cases[] = {
      {0, empty, std::nullopt},
      {1, empty, "empty"},
      {3, empty, "empty"},
      {255, empty, "session.auth_type"},
      {0, empty_misc, std::nullopt},
      {2, empty_misc, "misc.empty"},
      {255, empty_misc, "session.auth_type"},
      // Supported decodings alone are allowed everywhere; anything beside them is not.
      {1, decodings_only, std::nullopt},
      {2, decodings_only, std::nullopt},
      {3, decodings_only, std::nullopt},
      {4, decodings_only, std::nullopt},
      {1, decodings_and_fps, "misc.option"},
      {4, decodings_and_fps, "misc.option"},
      {3, decodings_and_fps, std::nullopt},
      {4, persistent, std::nullopt},
      {4, persistent_and_cursor, "misc.option"},
      {3, persistent, "misc.option"},
      {3, quality, std::nullopt},
      {3, camera_cursor, "misc.option"},
      {1, quality, "misc.option"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(out_of_scope_message_name(static_cast<std::uint8_t>(c.type), c.message), c.name)
        << "case " << i;
  }
  EXPECT_TRUE(is_always_allowed_misc(decodings_only));
  EXPECT_FALSE(is_always_allowed_misc(decodings_and_fps));
  EXPECT_FALSE(is_always_allowed_misc(empty_misc));
}

vqz::Message key_event() {
  vqz::Message m;
  m.mut_key_event();
  return m;
}

TEST(ScopeViolation, WarnsOnceAlarmsOnceAndDropsWithoutTheCloseOption) {
  LogCapture::get().clear();
  DispatchRig rig(1);
  rig.options["allow-scope-violation-alarm"] = "Y";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rig.dispatch(key_event()));
  EXPECT_EQ(rig.take(), std::vector<std::string>{"alarm key_event"});
  const auto lines = LogCapture::get().take_with_levels();
  EXPECT_EQ(LogCapture::count(lines,
                              "warning Received out-of-scope message in file_transfer "
                              "session: key_event"),
            1u);
  EXPECT_EQ(LogCapture::count(lines,
                              "Received repeated out-of-scope message in file_transfer "
                              "session: key_event"),
            2u);
  EXPECT_TRUE(rig.sent->empty());
  EXPECT_EQ(scope_alarm_info(*rig.conn, "key_event").dump(),
            R"({"conn_type":"file_transfer","id":"987654321","ip":"127.0.0.1",)"
            R"("message":"key_event","name":"peer"})");
}

// Out of scope in every session but remote control: refused to the agent once, before the
// violation's own handling, and never handed on.
TEST(ScopeViolation, AnAutomationRequestIsRefusedOnceAndNotHandedOn) {
  vqz::Message request;
  request.mut_ui_automation_request().id = 5;
  for (std::uint8_t type : {1, 2, 3, 4}) {
    DispatchRig rig(type);
    rig.options["allow-scope-violation-close"] = "Y";
    EXPECT_FALSE(rig.dispatch(request));
    EXPECT_EQ(rig.take(),
              (std::vector<std::string>{"automation refused 5", "close Session scope violation"}))
        << int{type};
  }
  DispatchRig remote(0);
  EXPECT_TRUE(remote.dispatch(request));
  EXPECT_EQ(remote.take(), std::vector<std::string>{"automation"});
}

TEST(ScopeViolation, OptionsMustBeExactlyY) {
  for (const char* value : {"y", "Yes", "1", ""}) {
    DispatchRig rig(2);
    rig.options["allow-scope-violation-alarm"] = value;
    rig.options["allow-scope-violation-close"] = value;
    EXPECT_TRUE(rig.dispatch(key_event())) << value;
    EXPECT_TRUE(rig.take().empty()) << value;
    EXPECT_TRUE(rig.sent->empty()) << value;
  }
}

TEST(ScopeViolation, CloseOptionTellsThePeerThenCloses) {
  DispatchRig rig(4);
  rig.options["allow-scope-violation-close"] = "Y";
  vqz::Message option;
  option.mut_misc().mut_option().show_remote_cursor = vqz::OptionMessage_BoolOption::Yes;
  EXPECT_FALSE(rig.dispatch(option));
  EXPECT_EQ(rig.take(), std::vector<std::string>{"close Session scope violation"});
  ASSERT_EQ(rig.sent->size(), 1u);
  EXPECT_EQ(rig.sent->front().misc().close_reason(), "Connection not allowed");
  // A repeated violation closes as well, without a second alarm.
  rig.options["allow-scope-violation-alarm"] = "Y";
  EXPECT_FALSE(rig.dispatch(option));
  EXPECT_EQ(rig.take(), std::vector<std::string>{"close Session scope violation"});
}

// The program's dispatcher in a running connection: an authorised terminal session.
class TerminalSession final : public ConnectionHandlers {
 public:
  asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message message) override {
    conn.authorized = true;
    conn.authorized_type = 4;
    conn.is_terminal = true;
    co_return co_await dispatch_authorized_message(conn, std::move(message));
  }
  asio::awaitable<bool> send_logon_response(Connection&) override { co_return true; }
};

TEST(ScopeViolation, RunningSessionTellsThePeerAndEnds) {
  LogCapture::get().clear();
  testing::ConnectionHarness harness;
  harness.custom_handlers = std::make_shared<TerminalSession>();
  harness.set_option("allow-scope-violation-close", "Y");
  harness.start();
  ASSERT_TRUE(harness.send(key_event()));
  const auto reason = harness.receive_until(
      [](const vqz::Message& m) { return m.has_misc() && m.misc().has_close_reason(); });
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->misc().close_reason(), "Connection not allowed");
  EXPECT_TRUE(harness.wait_done());
  EXPECT_EQ(LogCapture::count(
                LogCapture::get().take(),
                "#" + std::to_string(harness.id()) + " Connection closed: Session scope violation"),
            1u);
}

}  // namespace
}  // namespace libquorvane::server::connection
