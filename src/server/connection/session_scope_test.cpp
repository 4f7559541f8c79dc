#include "src/server/connection/session_scope.h"

#include <gtest/gtest.h>

#include <string>

namespace libquorvane::server::connection {
namespace {

using BoolOption = vqz::OptionMessage_BoolOption;

BoolOption b(int v) { return static_cast<BoolOption>(v); }

std::string hex(const std::array<std::uint8_t, 32>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : d) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(LoginScopeDigest, KnownValueAndEveryScopeFieldCounts) {
  vqz::LoginRequest remote;
  remote.my_id = "123456789";
  EXPECT_EQ(hex(login_scope_digest(remote)),
            "4f0c0a40bd032bcfffd42438412e8d9365d812b3bdab4609439ed897f6829cb8");

  // Requests that differ in one scope field each digest differently; fields outside the scope
  // (password, name, options) do not count.
  std::vector<vqz::LoginRequest> scopes;
  scopes.push_back(remote);
  auto with = [&](auto change) {
    vqz::LoginRequest r = remote;
    change(r);
    scopes.push_back(r);
  };
  with([](vqz::LoginRequest& r) { r.my_id = "123456780"; });
  with([](vqz::LoginRequest& r) { r.set_view_camera({}); });
  with([](vqz::LoginRequest& r) { r.set_file_transfer({}); });
  with([](vqz::LoginRequest& r) { r.mut_file_transfer().dir = "/tmp"; });
  with([](vqz::LoginRequest& r) { r.mut_file_transfer().show_hidden = true; });
  with([](vqz::LoginRequest& r) { r.set_port_forward({}); });
  with([](vqz::LoginRequest& r) { r.mut_port_forward().host = "RDP"; });
  with([](vqz::LoginRequest& r) { r.mut_port_forward().port = 22; });
  with([](vqz::LoginRequest& r) { r.mut_port_forward().port = -1; });
  with([](vqz::LoginRequest& r) { r.mut_port_forward().multiplex = true; });
  with([](vqz::LoginRequest& r) { r.set_terminal({}); });
  with([](vqz::LoginRequest& r) { r.mut_terminal().service_id = "t1"; });
  // A text's length is part of it: "ab" + "c" is not "a" + "bc".
  with([](vqz::LoginRequest& r) {
    r.my_id = "12345678";
    r.mut_terminal().service_id = "9";
  });
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    for (std::size_t j = i + 1; j < scopes.size(); ++j) {
      EXPECT_NE(login_scope_digest(scopes[i]), login_scope_digest(scopes[j])) << i << " " << j;
    }
  }
  vqz::LoginRequest same = remote;
  same.password = base::proto::Bytes(std::string("secret"));
  same.my_name = "other";
  same.option.mut().show_remote_cursor = b(2);
  EXPECT_EQ(login_scope_digest(same), login_scope_digest(remote));

  EXPECT_EQ(login_kind_text(scopes[2]), "view_camera");
  EXPECT_EQ(login_kind_text(scopes[3]), "file_transfer");
  EXPECT_EQ(login_kind_text(scopes[6]), "port_forward");
  EXPECT_EQ(login_kind_text(scopes[11]), "terminal");
  EXPECT_EQ(login_kind_text(remote), "remote");
}

TEST(FilterViewCameraOptions, KeepsPictureAndAudioRejectsTheRest) {
  vqz::OptionMessage o;
  o.image_quality = static_cast<vqz::ImageQuality>(3);
  o.custom_image_quality = 50;
  o.disable_audio = b(1);
  o.custom_fps = 30;
  o.supported_decoding.mut().ability_vp9 = 1;
  OptionFilter r = filter_view_camera_options(o);
  EXPECT_TRUE(r.has_content);
  EXPECT_FALSE(r.rejected);
  EXPECT_EQ(r.filtered, o);

  // Values out of range are dropped, and what is left may be nothing.
  vqz::OptionMessage odd;
  odd.image_quality = static_cast<vqz::ImageQuality>(1);
  odd.custom_image_quality = -5;
  odd.disable_audio = b(3);
  odd.custom_fps = -1;
  r = filter_view_camera_options(odd);
  EXPECT_FALSE(r.has_content);
  EXPECT_FALSE(r.rejected);
  EXPECT_EQ(r.filtered, vqz::OptionMessage{});
  odd.disable_audio = b(-1);
  EXPECT_EQ(filter_view_camera_options(odd).filtered, vqz::OptionMessage{});

  // Each forbidden switch alone rejects, whatever its value; the kept part stays.
  using Field = BoolOption vqz::OptionMessage::*;
  for (Field f :
       {&vqz::OptionMessage::lock_after_session_end, &vqz::OptionMessage::show_remote_cursor,
        &vqz::OptionMessage::privacy_mode, &vqz::OptionMessage::block_input,
        &vqz::OptionMessage::disable_clipboard, &vqz::OptionMessage::enable_file_transfer,
        &vqz::OptionMessage::disable_keyboard, &vqz::OptionMessage::follow_remote_cursor,
        &vqz::OptionMessage::follow_remote_window, &vqz::OptionMessage::disable_camera,
        &vqz::OptionMessage::terminal_persistent, &vqz::OptionMessage::show_my_cursor}) {
    for (int v : {1, 2, 7}) {
      vqz::OptionMessage bad = o;
      bad.*f = b(v);
      r = filter_view_camera_options(bad);
      EXPECT_EQ(r.rejected, std::optional<std::string>("login.option"));
      EXPECT_EQ(r.filtered, o);
    }
  }
}

TEST(FilterTerminalOptions, PersistentSwitchAlone) {
  struct Case {
    const char* name;
    void (*set)(vqz::OptionMessage&);
    bool has_content;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"empty", [](vqz::OptionMessage&) {}, false, false},
      {"persistent yes", [](vqz::OptionMessage& o) { o.terminal_persistent = b(2); }, true, false},
      {"persistent no", [](vqz::OptionMessage& o) { o.terminal_persistent = b(1); }, true, false},
      {"persistent 3", [](vqz::OptionMessage& o) { o.terminal_persistent = b(3); }, false, true},
      {"persistent -1", [](vqz::OptionMessage& o) { o.terminal_persistent = b(-1); }, false, true},
      {"with cursor",
       [](vqz::OptionMessage& o) {
         o.terminal_persistent = b(2);
         o.show_remote_cursor = b(2);
       },
       true, true},
      {"decoding", [](vqz::OptionMessage& o) { o.supported_decoding.mut(); }, false, true},
      {"fps", [](vqz::OptionMessage& o) { o.custom_fps = 5; }, false, true},
      {"quality", [](vqz::OptionMessage& o) { o.image_quality = vqz::ImageQuality::Best; }, false,
       true},
  };
  for (const Case& c : cases) {
    vqz::OptionMessage o;
    c.set(o);
    const OptionFilter r = filter_terminal_options(o);
    EXPECT_EQ(r.has_content, c.has_content) << c.name;
    EXPECT_EQ(r.rejected.has_value(), c.rejected) << c.name;
    vqz::OptionMessage kept;
    if (c.has_content) kept.terminal_persistent = o.terminal_persistent;
    EXPECT_EQ(r.filtered, kept) << c.name;
  }
}

}  // namespace
}  // namespace libquorvane::server::connection
