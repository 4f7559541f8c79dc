#include "src/server/connection/handoffs.h"

#include <gtest/gtest.h>

#include "src/server/connection/authed_conn.h"
#include "src/server/interfaces/fake_video.h"

namespace libquorvane::server::connection {
namespace {

TEST(HandoffsTest, OneWayFileTransferTip) {
  const vqz::Message message = one_way_file_transfer_tip(42);
  ASSERT_TRUE(message.has_file_response());
  ASSERT_TRUE(message.file_response().has_error());
  const auto& error = message.file_response().error();
  EXPECT_EQ(error.id, 42);
  EXPECT_EQ(error.error, "one-way-file-transfer-tip");
  EXPECT_EQ(error.file_num, 0);
}

TEST(HandoffsTest, ModifierControlKeys) {
  const std::int32_t modifiers[] = {1, 4, 23, 29, 64, 73, 74, 75};
  for (std::int32_t value = 0; value < 120; ++value) {
    vqz::KeyEvent event;
    event.down = false;  // a key-up counts as well
    event.set_control_key(static_cast<vqz::ControlKey>(value));
    const bool expected =
        std::find(std::begin(modifiers), std::end(modifiers), value) != std::end(modifiers);
    EXPECT_EQ(is_modifier_control_key(event), expected) << value;
  }
  vqz::KeyEvent character;
  character.set_chr(29);  // the number of Shift, as a character
  EXPECT_FALSE(is_modifier_control_key(character));
  EXPECT_FALSE(is_modifier_control_key(vqz::KeyEvent{}));
}

TEST(HandoffsTest, PressedKeysCompareNamedKeysByKindAlone) {
  PressedKeys keys;
  const PressedKey shift{41, 0};
  remember_pressed_key(keys, shift);
  remember_pressed_key(keys, {41, 7});  // the same named key
  remember_pressed_key(keys, {PressedKey::kCharacter, 'a'});
  remember_pressed_key(keys, {PressedKey::kCharacter, 'b'});
  remember_pressed_key(keys, {PressedKey::kRawCode, 'a'});
  ASSERT_EQ(keys.size(), 4u);

  forget_pressed_key(keys, {PressedKey::kCharacter, 'a'});
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].code, static_cast<std::uint32_t>('b'));
  EXPECT_EQ(keys[2].kind, PressedKey::kRawCode);
  // A named key goes whatever code it is given with; another named key stays.
  forget_pressed_key(keys, {41, 99});
  forget_pressed_key(keys, {42, 0});
  ASSERT_EQ(keys.size(), 2u);
  forget_pressed_key(keys, {PressedKey::kRawCode, 'b'});
  EXPECT_EQ(keys.size(), 2u);
  forget_pressed_key(keys, {PressedKey::kRawCode, 'a'});
  forget_pressed_key(keys, {PressedKey::kCharacter, 'b'});
  EXPECT_TRUE(keys.empty());
  forget_pressed_key(keys, shift);
  EXPECT_TRUE(keys.empty());
}

// Camera views and terminals get their own subsets; every other kind applies the options as
// they are.
TEST(HandoffsTest, FilterOptionsForType) {
  vqz::OptionMessage options;
  options.custom_fps = 30;
  options.terminal_persistent = vqz::OptionMessage_BoolOption::Yes;
  const auto camera = filter_options_for_type(raii::kTypeViewCamera, options);
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->filtered.custom_fps, 30);
  EXPECT_EQ(camera->filtered.terminal_persistent, vqz::OptionMessage_BoolOption::NotSet);
  EXPECT_EQ(camera->rejected, "login.option");
  const auto terminal = filter_options_for_type(raii::kTypeTerminal, options);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->filtered.custom_fps, 0);
  EXPECT_EQ(terminal->filtered.terminal_persistent, vqz::OptionMessage_BoolOption::Yes);
  for (std::uint8_t type : {raii::kTypeRemoteDesktop, raii::kTypeFileTransfer,
                            raii::kTypePortForward, raii::kTypeUnknown, std::uint8_t{5}}) {
    EXPECT_FALSE(filter_options_for_type(type, options)) << int(type);
  }
}

TEST(HandoffsTest, QualityReportsOfThePeer) {
  interfaces::FakeVideo video;
  for (std::uint32_t fps : {0u, 121u, 1u, 120u, 0xFFFFFFFFu}) qos_set_auto_fps(video, 3, fps);
  qos_set_record(video, 3, true);
  qos_set_record(video, 4, false);
  EXPECT_EQ(video.calls(), (std::vector<std::string>{"auto_fps 3 1", "auto_fps 3 120",
                                                     "record 3 on", "record 4 off"}));
}

}  // namespace
}  // namespace libquorvane::server::connection
