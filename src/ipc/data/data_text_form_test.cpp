// The diagnostic text form: layout rules, escapes, and secrets that never print.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ipc/data/data.h"

namespace libquorvane::ipc {
namespace {

struct TextCase {
  Data value;
  std::string text;
};

TEST(DataTextForm, SingleLineForms) {
  const std::vector<TextCase> cases = {
      {{data::Close{}}, "Close"},
      {{data::Empty{}}, "Empty"},
      {{data::Mouse{DataMouse{mouse::MoveTo{10, 20}}}}, "Mouse(MoveTo(10, 20))"},
      {{data::Keyboard{DataKeyboard{keyboard::KeyDown{Key{Key::Name::Alt, 0, 0}}}}},
       "Keyboard(KeyDown(Alt))"},
      {{data::Keyboard{DataKeyboard{keyboard::KeyDown{Key{Key::Name::Raw, 0, 38}}}}},
       "Keyboard(KeyDown(Raw(38)))"},
      {{data::Config{{"id", "123"}}}, "Config((\"id\", Some(\"123\")))"},
      {{data::Config{{"permanent-password", std::nullopt}}},
       "Config((\"permanent-password\", None))"},
      {{data::SystemInfo{}}, "SystemInfo(None)"},
      {{data::Theme{"a\"b\\c\nd\x01"}}, "Theme(\"a\\\"b\\\\c\\nd\\u{1}\")"},
      {{data::OnlineStatus{std::pair<std::int64_t, bool>{1, true}}},
       "OnlineStatus(Some((1, true)))"},
      {{data::RawMessage{{0, 1, 255}}}, "RawMessage([0, 1, 255])"},
      {{data::SwitchPermission{"audio", true}},
       "SwitchPermission { name: \"audio\", enabled: true }"},
      {{data::FileBlockFromCM{1, 2, ByteBuffer{{'a', '"', 0, 9, 10, 13, 0xff}}, false, 3}},
       "FileBlockFromCM { id: 1, file_num: 2, data: b\"a\\\"\\0\\t\\n\\r\\xff\", compressed: "
       "false, "
       "conn_id: 3 }"},
      {{data::ReadJobInitResult{1, 0, false, 2, std::unexpected(std::string("x"))}},
       "ReadJobInitResult { id: 1, file_num: 0, include_hidden: false, conn_id: 2, result: "
       "Err(\"x\") }"},
      {{data::Whiteboard{{"k", CustomEvent{custom_event::Cursor{Cursor{1, 2.5f, 3, 4, ""}}}}}},
       "Whiteboard((\"k\", Cursor(Cursor { x: 1.0, y: 2.5, argb: 3, btns: 4, text: \"\" })))"},
      {{data::PrivacyModeState{{5, PrivacyModeState{privacy::OffByPeer{}}, "t"}}},
       "PrivacyModeState((5, OffByPeer, \"t\"))"},
      {{data::FS{FS{fs::ReadDir{"/", true}}}}, "FS(ReadDir { dir: \"/\", include_hidden: true })"},
      {{data::Options{StringMap{}}}, "Options(Some({}))"},
      {{data::RemoveTrustedDevices{{ByteBuffer{{1, 2}}, ByteBuffer{}}}},
       "RemoveTrustedDevices([[1, 2], []])"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_text_form(c.value), c.text);
}

TEST(DataTextForm, LoginPrintsAllFieldsInOrder) {
  data::Login login{};
  login.id = 4;
  login.peer_id = "p";
  std::string text = data_text_form({login});
  EXPECT_EQ(text,
            "Login { id: 4, is_file_transfer: false, is_view_camera: false, is_terminal: false, "
            "peer_id: \"p\", name: \"\", avatar: \"\", authorized: false, port_forward: \"\", "
            "keyboard: false, clipboard: false, audio: false, file: false, "
            "file_transfer_enabled: false, restart: false, recording: false, block_input: false, "
            "privacy_mode: false, from_switch: false }");
}

TEST(DataTextForm, MultiLineLayout) {
  EXPECT_EQ(data_text_form({data::Mouse{DataMouse{mouse::MoveTo{10, 20}}}}, true),
            "Mouse(\n    MoveTo(\n        10,\n        20,\n    ),\n)");
  EXPECT_EQ(data_text_form({data::SwitchPermission{"a", true}}, true),
            "SwitchPermission {\n    name: \"a\",\n    enabled: true,\n}");
  EXPECT_EQ(data_text_form({data::Close{}}, true), "Close");
}

TEST(DataTextForm, SecretsNeverPrint) {
  Config config;
  config.id = "123456789";
  config.password = "hunter2-pass";
  config.salt = "saltysalt";
  config.key_pair = KeyPair{{0x5a, 0x5b, 0x5c}, {0x11}};
  Config2 config2;
  config2.unlock_pin = "98765";
  config2.socks = Socks5Server{"proxy.example:1080", "bob", "sockspw"};
  config2.options = {{"proxy-password", "optpw"}, {"allow-websocket", "Y"}};
  std::string text = data_text_form({data::SyncConfig{std::pair{config, config2}}});
  for (const char* secret :
       {"hunter2-pass", "saltysalt", "90, 91, 92", "98765", "sockspw", "optpw"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  for (const char* shown : {"password: <redacted>", "salt: <redacted>", "key_pair: <redacted>",
                            "unlock_pin: <redacted>", "\"proxy-password\": <redacted>",
                            "\"allow-websocket\": \"Y\"", "id: \"123456789\""}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " missing in " << text;
  }

  struct Case {
    Data value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{data::Config{{"permanent-password", "pw1"}}},
       "Config((\"permanent-password\", Some(<redacted>)))"},
      {{data::Config{{"temporary-password", "pw2"}}},
       "Config((\"temporary-password\", Some(<redacted>)))"},
      {{data::Config{{"unlock-pin", "pw3"}}}, "Config((\"unlock-pin\", Some(<redacted>)))"},
      {{data::Config{{"permanent-password-storage-and-salt", "pw4"}}},
       "Config((\"permanent-password-storage-and-salt\", Some(<redacted>)))"},
      {{data::Config{{"salt", "pw5"}}}, "Config((\"salt\", Some(<redacted>)))"},
      {{data::ConfirmedKey{std::pair<ByteVector, ByteVector>{{1, 2}, {3}}}},
       "ConfirmedKey(Some(<redacted>))"},
      {{data::ConfirmedKey{}}, "ConfirmedKey(None)"},
      {{data::Socks{Socks5Server{"p", "u", "pw6"}}},
       "Socks(Some(Socks5Server { proxy: \"p\", username: \"u\", password: <redacted> }))"},
      {{data::Options{StringMap{{"proxy-password", "pw7"}}}},
       "Options(Some({\"proxy-password\": <redacted>}))"},
      {{data::DataPortableService{DataPortableService{portable::AuthToken{"tok"}}}},
       "DataPortableService(AuthToken(<redacted>))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_text_form(c.value), c.text);
    EXPECT_EQ(data_text_form(c.value, true).find("pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace libquorvane::ipc
