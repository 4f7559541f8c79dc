#include "src/ui_session_interface/toggle_options.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/vqz_common/config/config_test_fixture.h"

namespace libquorvane::ui_session_interface {
namespace {

namespace cfg = vqz_common::config;
using Bool = vqz::OptionMessage_BoolOption;
using cfg::PeerConfig;

constexpr std::string_view kPeer = "123456789";

class ToggleOptionsTest : public cfg::testing::ConfigFixture {
 protected:
  // The peer's file holds `config`, and so does the session's cached copy.
  void stored(const PeerConfig& config) {
    cfg::store_peer_config(config, kPeer);
    lc_.id = std::string(kPeer);
    lc_.config = cfg::load_peer_config(kPeer);
  }
  PeerConfig on_disk() const { return cfg::load_peer_config(kPeer); }
  bool file_exists() const { return std::filesystem::exists(cfg::peer_config_path(kPeer)); }
  void remove_file() const { std::filesystem::remove(cfg::peer_config_path(kPeer)); }

  // The option message of a toggle; fails the test when none came.
  vqz::OptionMessage toggled(std::string_view name) {
    auto msg = toggle_option(lc_, name);
    EXPECT_TRUE(msg && msg->has_misc() && msg->misc().has_option()) << name;
    if (!msg || !msg->has_misc() || !msg->misc().has_option()) return {};
    return msg->misc().option();
  }

  client::SessionLoginConfig lc_;
};

TEST_F(ToggleOptionsTest, EachSwitchFlipsItsFlagInTheFileAndTellsThePeerItsNewValue) {
  const struct {
    std::string_view name;
    bool PeerConfig::*flag;
    Bool vqz::OptionMessage::*field;  // null: the peer is not told
  } cases[] = {
      {"disable-audio", &PeerConfig::disable_audio, &vqz::OptionMessage::disable_audio},
      {"disable-clipboard", &PeerConfig::disable_clipboard, &vqz::OptionMessage::disable_clipboard},
      {"show-remote-cursor", &PeerConfig::show_remote_cursor,
       &vqz::OptionMessage::show_remote_cursor},
      {"show-my-cursor", &PeerConfig::show_my_cursor, &vqz::OptionMessage::show_my_cursor},
      {"allow_swap_key", &PeerConfig::allow_swap_key, nullptr},
      {"show-quality-monitor", &PeerConfig::show_quality_monitor, nullptr},
      {"terminal-persistent", &PeerConfig::terminal_persistent,
       &vqz::OptionMessage::terminal_persistent},
      {"follow-remote-cursor", &PeerConfig::follow_remote_cursor,
       &vqz::OptionMessage::follow_remote_cursor},
      {"follow-remote-window", &PeerConfig::follow_remote_window,
       &vqz::OptionMessage::follow_remote_window},
      {"lock-after-session-end", &PeerConfig::lock_after_session_end,
       &vqz::OptionMessage::lock_after_session_end},
      {"enable-file-copy-paste", &PeerConfig::enable_file_copy_paste,
       &vqz::OptionMessage::enable_file_transfer},
  };
  for (const auto& c : cases) {
    PeerConfig start = cfg::default_peer_config();
    start.*(c.flag) = false;  // file copy-and-paste is on by default
    stored(start);
    for (bool now : {true, false}) {
      vqz::OptionMessage expected;
      if (c.field) expected.*(c.field) = now ? Bool::Yes : Bool::No;
      EXPECT_EQ(toggled(c.name), expected) << c.name << " to " << now;
      EXPECT_EQ(on_disk().*(c.flag), now) << c.name;
      EXPECT_EQ(lc_.config.*(c.flag), now) << c.name;
      EXPECT_EQ(get_toggle_option(lc_.config, c.name), now) << c.name;
    }
  }
}

TEST_F(ToggleOptionsTest, ViewOnlyOffRestoresWhatEachSwitchNowReads) {
  PeerConfig start = cfg::default_peer_config();
  start.disable_clipboard = true;
  start.enable_file_copy_paste = true;
  start.show_my_cursor = true;
  stored(start);

  vqz::OptionMessage on;
  on.disable_keyboard = Bool::Yes;
  on.disable_clipboard = Bool::Yes;
  on.show_remote_cursor = Bool::Yes;
  on.enable_file_transfer = Bool::No;
  on.lock_after_session_end = Bool::No;
  EXPECT_EQ(toggled("view-only"), on);
  EXPECT_TRUE(on_disk().view_only);
  EXPECT_TRUE(on_disk().show_my_cursor);

  vqz::OptionMessage off;
  off.disable_keyboard = Bool::No;
  off.disable_clipboard = Bool::Yes;
  off.show_remote_cursor = Bool::No;
  off.enable_file_transfer = Bool::Yes;
  off.lock_after_session_end = Bool::No;
  off.show_my_cursor = Bool::No;
  EXPECT_EQ(toggled("view-only"), off);
  EXPECT_FALSE(on_disk().view_only);
  EXPECT_FALSE(on_disk().show_my_cursor);

  // With my cursor already off, view-only off leaves the peer's cursor setting alone.
  toggled("view-only");
  off.show_my_cursor = Bool::NotSet;
  EXPECT_EQ(toggled("view-only"), off);
}

TEST_F(ToggleOptionsTest, InputBlockAndPrivacyModeAskThePeerAndLeaveTheFlags) {
  PeerConfig start = cfg::default_peer_config();
  start.privacy_mode = true;
  stored(start);
  remove_file();

  vqz::OptionMessage block;
  block.block_input = Bool::Yes;
  EXPECT_EQ(toggled("block-input"), block);
  EXPECT_FALSE(file_exists()) << "block-input rewrote the settings";

  vqz::OptionMessage unblock;
  unblock.block_input = Bool::No;
  EXPECT_EQ(toggled("unblock-input"), unblock);
  EXPECT_TRUE(file_exists());

  // The peer reports privacy mode back; only its answer changes the stored flag. The file was
  // rewritten from the defaults above, so the flag reads off and the peer is asked to turn it on.
  vqz::OptionMessage privacy;
  privacy.privacy_mode = Bool::Yes;
  EXPECT_EQ(toggled("privacy-mode"), privacy);
  EXPECT_FALSE(on_disk().privacy_mode);
  stored(start);
  privacy.privacy_mode = Bool::No;
  EXPECT_EQ(toggled("privacy-mode"), privacy);
  EXPECT_TRUE(on_disk().privacy_mode);
}

TEST_F(ToggleOptionsTest, OtherNamesAreGenericOptionsSetAndRemovedWithoutAMessage) {
  PeerConfig start = cfg::default_peer_config();
  start.options["empty"] = "";
  stored(start);
  EXPECT_FALSE(toggle_option(lc_, "foo"));
  EXPECT_EQ(on_disk().options.at("foo"), "Y");
  EXPECT_TRUE(get_toggle_option(lc_.config, "foo"));
  EXPECT_FALSE(toggle_option(lc_, "foo"));
  EXPECT_FALSE(on_disk().options.contains("foo"));
  EXPECT_FALSE(get_toggle_option(lc_.config, "foo"));

  // An empty value reads as off, so toggling it turns it on.
  EXPECT_FALSE(get_toggle_option(lc_.config, "empty"));
  EXPECT_FALSE(toggle_option(lc_, "empty"));
  EXPECT_EQ(on_disk().options.at("empty"), "Y");

  // The flag's own name with an underscore is not the flag: it is looked up in the options.
  start.view_only = true;
  stored(start);
  EXPECT_TRUE(get_toggle_option(lc_.config, "view-only"));
  EXPECT_FALSE(get_toggle_option(lc_.config, "view_only"));
  EXPECT_FALSE(toggle_option(lc_, "view_only"));
  EXPECT_TRUE(on_disk().view_only);
  EXPECT_EQ(on_disk().options.at("view_only"), "Y");
}

// The main window may change the peer's file while the session runs (forget its password, say);
// a generic toggle changes its option in the file as it is now and brings nothing back.
TEST_F(ToggleOptionsTest, GenericToggleKeepsWhatAnotherProcessStoredSince) {
  PeerConfig start = cfg::default_peer_config();
  start.password = {1, 2, 3};
  stored(start);
  PeerConfig forgotten = on_disk();
  forgotten.password.clear();
  cfg::store_peer_config(forgotten, kPeer);

  EXPECT_FALSE(toggle_option(lc_, "foo"));
  EXPECT_EQ(on_disk().options.at("foo"), "Y");
  EXPECT_TRUE(on_disk().password.empty());
  EXPECT_TRUE(lc_.config.password.empty());
}

TEST_F(ToggleOptionsTest, OptionWritesKeepEmptyValuesAndSkipUnchangedOnes) {
  PeerConfig start = cfg::default_peer_config();
  start.options["k"] = "v";
  stored(start);
  remove_file();
  peer_config_set_option(lc_, "k", "v");
  peer_config_set_option(lc_, "absent", "");
  EXPECT_FALSE(file_exists()) << "an unchanged option rewrote the settings";

  stored(start);
  peer_config_set_option(lc_, "k", "");
  EXPECT_EQ(on_disk().options.at("k"), "");
  EXPECT_EQ(lc_.config.options.at("k"), "");
  set_option(lc_, "other", "x");
  EXPECT_EQ(on_disk().options.at("other"), "x");
}

TEST_F(ToggleOptionsTest, RemoteDirKeepsOneFolderPerRemoteUser) {
  PeerConfig start = cfg::default_peer_config();
  start.info.username = "alice";
  stored(start);
  set_option(lc_, "remote_dir", "/tmp");
  EXPECT_EQ(on_disk().options.at("remote_dir"), R"({"alice":"/tmp"})");
  lc_.config.info.username = "bob";
  set_option(lc_, "remote_dir", "/home/bob");
  EXPECT_EQ(on_disk().options.at("remote_dir"), R"({"alice":"/tmp","bob":"/home/bob"})");
  lc_.config.info.username = "alice";
  set_option(lc_, "remote_dir", "");
  EXPECT_EQ(on_disk().options.at("remote_dir"), R"({"bob":"/home/bob"})");
  lc_.config.info.username = "bob";
  set_option(lc_, "remote_dir", "");
  EXPECT_EQ(on_disk().options.at("remote_dir"), "{}");
}

TEST_F(ToggleOptionsTest, RemoteDirStartsAfreshFromWhatCannotBeRead) {
  const struct {
    const char* stored;
    const char* user;
    const char* result;
  } cases[] = {
      {"not json", "alice", R"({"alice":"/x"})"},
      {R"(["alice"])", "alice", R"({"alice":"/x"})"},
      {R"({"bob":1})", "alice", R"({"alice":"/x"})"},
      {"{\"bob\":\"\xff\"}", "alice", R"({"alice":"/x"})"},
      // A user name that is not UTF-8 is kept under its replacement form.
      {"{}", "\xff", "{\"\xEF\xBF\xBD\":\"/x\"}"},
  };
  for (const auto& c : cases) {
    PeerConfig start = cfg::default_peer_config();
    start.info.username = c.user;
    stored(start);
    // Set in the cached copy: the store itself writes names as UTF-8.
    lc_.config.info.username = c.user;
    lc_.config.options["remote_dir"] = c.stored;
    EXPECT_EQ(update_remote_dir(lc_, "/x"), c.result) << c.stored;
  }
}

}  // namespace
}  // namespace libquorvane::ui_session_interface
