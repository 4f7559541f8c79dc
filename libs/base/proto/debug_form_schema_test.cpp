// The debug form of the generated session messages: field order, oneof variant names and the
// forms that log records print.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/proto/debug_form.h"
#include "libs/base/proto/engine.h"
#include "libs/base/proto/wire_test_support.h"
#include "proto/message.pb.h"

namespace base::proto {
namespace {

constexpr std::string_view kNoExtras =
    "special_fields: SpecialFields { unknown_fields: UnknownFields { fields: None }, cached_size: "
    "CachedSize { size: 0 } }";

std::string with_extras(std::string_view head) {
  return std::string(head) + std::string(kNoExtras) + " }";
}

TEST(SchemaDebugForm, RecordsAndOneofs) {
  vqz::ProcessRequest request;
  request.set_cancel(7);
  EXPECT_EQ(fmt::format("{}", request), with_extras("ProcessRequest { union: Some(Cancel(7)), "));
  EXPECT_EQ(fmt::format("{}", vqz::Message()), with_extras("Message { union: None, "));
  EXPECT_EQ(fmt::format("{}", vqz::ViewCamera()), with_extras("ViewCamera { "));

  vqz::WindowVisibilityResponse visibility;
  EXPECT_EQ(fmt::format("{}", visibility),
            with_extras("WindowVisibilityResponse { id: \"\", visible: false, found: false, "
                        "msg: \"\", "));

  vqz::Message message;
  message.mut_auth_2fa().code = "123456";
  EXPECT_TRUE(
      fmt::format("{}", message)
          .starts_with("Message { union: Some(Auth2fa(Auth2FA { code: \"123456\", hwid: b\"\", "));
  vqz::Misc misc;
  misc.mut_option().custom_fps = 30;
  EXPECT_TRUE(fmt::format("{}", misc)
                  .starts_with("Misc { union: Some(Option(OptionMessage { image_quality: NotSet, "
                               "lock_after_session_end: "
                               "NotSet, "));
}

TEST(SchemaDebugForm, PlainFieldsComeBeforeTheOneof) {
  vqz::PointerDeviceEvent pointer;
  pointer.modifiers = {vqz::ControlKey::Shift};
  EXPECT_TRUE(fmt::format("{}", pointer)
                  .starts_with("PointerDeviceEvent { modifiers: [Shift], union: None, "));

  vqz::LoginRequest login;
  login.mut_terminal().service_id = "t";
  const std::string text = fmt::format("{}", login);
  const size_t agent_title = text.find("agent_title: \"\"");
  const size_t oneof = text.find("union: Some(Terminal(Terminal { service_id: \"t\"");
  ASSERT_NE(agent_title, std::string::npos) << text;
  ASSERT_NE(oneof, std::string::npos) << text;
  EXPECT_LT(agent_title, oneof);
  EXPECT_LT(text.find("video_ack_required"), text.find("session_id"));
}

TEST(SchemaDebugForm, EnumsWithAndWithoutNames) {
  vqz::KeyEvent key;
  key.set_control_key(static_cast<vqz::ControlKey>(90));
  EXPECT_NE(fmt::format("{}", key).find("union: Some(ControlKey(90))"), std::string::npos);
  key.set_control_key(vqz::ControlKey::CtrlAltDel);
  EXPECT_NE(fmt::format("{}", key).find("union: Some(ControlKey(CtrlAltDel))"), std::string::npos);

  EXPECT_EQ(
      fmt::format("Change permission {} -> {}", vqz::PermissionInfo::Permission::BlockInput, true),
      "Change permission BlockInput -> true");
  EXPECT_EQ(fmt::format("{}", static_cast<vqz::PermissionInfo::Permission>(1)), "1");
  EXPECT_EQ(fmt::format("{:x}", static_cast<vqz::ImageQuality>(-2)), "fffffffe");

  vqz::Clipboard clip;
  clip.format = vqz::ClipboardFormat::ImagePng;
  EXPECT_NE(fmt::format("{}", clip).find("format: ImagePng,"), std::string::npos);
  clip.format = static_cast<vqz::ClipboardFormat>(-1);
  EXPECT_NE(fmt::format("{:x}", clip).find("format: ffffffff,"), std::string::npos);
}

TEST(SchemaDebugForm, NestedMessageFieldAndLists) {
  vqz::DisplayInfo info;
  EXPECT_NE(fmt::format("{}", info).find("original_resolution: MessageField(None), "),
            std::string::npos);
  info.original_resolution.mut();
  EXPECT_NE(fmt::format("{}", info)
                .find("original_resolution: MessageField(Some(Resolution { width: 0, height: 0, " +
                      std::string(kNoExtras) + " })), "),
            std::string::npos);

  std::vector<vqz::FileEntry> files(1);
  files[0].entry_type = vqz::FileType::File;
  files[0].name = "sub/a.txt";
  files[0].size = 5;
  EXPECT_EQ(fmt::format("job set_files: {}", debug_list(files)),
            "job set_files: [" +
                with_extras("FileEntry { entry_type: File, name: \"sub/a.txt\", is_hidden: false, "
                            "size: 5, modified_time: 0, ") +
                "]");
}

// A peer's record with a large unknown field prints many times its size in full; its prefix stops
// at the limit, between whole characters, with "..." where the form went on.
TEST(SchemaDebugForm, APrefixStopsAtItsLimit) {
  vqz::OptionMessage small;
  small.custom_fps = 30;
  const std::string whole = fmt::format("{}", small);
  EXPECT_EQ(fmt::format("{}", debug_prefix(small, whole.size())), whole);
  EXPECT_EQ(fmt::format("{}", debug_prefix(small, 12)), whole.substr(0, 12) + "...");

  std::vector<std::uint8_t> encoded = write_to_bytes(small);
  testing::append_unknown_field(encoded, 900, 1 << 20);
  auto large = parse_from_bytes<vqz::OptionMessage>(std::span<const std::uint8_t>(encoded));
  ASSERT_TRUE(large);
  EXPECT_GT(fmt::format("{}", *large).size(), std::size_t{4} << 20);
  const std::string prefix = fmt::format("Option update: {}", debug_prefix(*large, 4096));
  EXPECT_EQ(prefix.size(), std::string_view("Option update: ").size() + 4096 + 3);
  EXPECT_TRUE(prefix.ends_with("...")) << prefix;

  // A cut never splits a character: a two-byte "é" stays whole or goes.
  vqz::FileEntry entry;
  entry.name = "\xc3\xa9\xc3\xa9";
  const std::string form = fmt::format("{}", entry);
  const std::size_t at = form.find("\xc3\xa9");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(fmt::format("{}", debug_prefix(entry, at + 1)), form.substr(0, at) + "...");
  EXPECT_EQ(fmt::format("{}", debug_prefix(entry, at + 3)), form.substr(0, at + 2) + "...");
}

}  // namespace
}  // namespace base::proto
