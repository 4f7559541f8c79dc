#include "src/common/startup/builtin_settings.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"

namespace libquorvane::common {
namespace {

namespace cfg = vqz_common::config;

class BuiltinSettingsTest : public cfg::testing::ConfigFixture {
 protected:
  void apply(const char* json, bool override_flag) {
    apply_builtin_settings(nlohmann::json::parse(json), make_key_lookups(), override_flag);
  }
};

TEST_F(BuiltinSettingsTest, KeyListsHaveTheirSizes) {
  EXPECT_EQ(display_setting_keys().size(), 29u);
  EXPECT_EQ(setting_keys().size(), 61u);
  EXPECT_EQ(builtin_setting_keys().size(), 36u);
}

TEST_F(BuiltinSettingsTest, KeysLandInTheirMaps) {
  apply(R"({"view-only": "Y", "enable-audio": 5, "hide-tray": "Y", "theme": "dark",
            "api-server": "http://a"})",
        false);
  EXPECT_EQ(cfg::default_display_settings().snapshot(), (cfg::StringMap{{"view_only", "Y"}}));
  EXPECT_EQ(cfg::default_local_settings().snapshot(), (cfg::StringMap{{"theme", "dark"}}));
  EXPECT_EQ(cfg::default_settings().snapshot(), (cfg::StringMap{{"api-server", "http://a"}}));
  EXPECT_EQ(cfg::builtin_settings().snapshot(), (cfg::StringMap{{"hide-tray", "Y"}}));
  apply(R"({"hide-tray": "N", "touch-mode": "Y"})", true);
  EXPECT_EQ(cfg::builtin_settings().value("hide-tray"), "N");
  EXPECT_EQ(cfg::override_display_settings().value("touch-mode"), "Y");
  EXPECT_FALSE(cfg::override_local_settings().contains("touch-mode"));
}

TEST_F(BuiltinSettingsTest, UnknownKeysGoEverywhereInBothForms) {
  apply(R"({"abc_def": "1", "view_only": "2", "view-only": "3"})", false);
  for (cfg::SettingsMap* m : {&cfg::default_display_settings(), &cfg::default_local_settings(),
                              &cfg::default_settings(), &cfg::builtin_settings()}) {
    EXPECT_EQ(m->value("abc_def"), "1");
    EXPECT_EQ(m->value("abc-def"), "1");
  }
  // The dash form sorts first; the later fallback of "view_only" keeps its own value.
  EXPECT_EQ(cfg::default_display_settings().value("view_only"), "2");
  EXPECT_EQ(cfg::default_display_settings().value("view-only"), "2");
  EXPECT_EQ(cfg::default_settings().value("view_only"), "2");
}

TEST_F(BuiltinSettingsTest, NonObjectsChangeNothing) {
  apply(R"(["a"])", true);
  apply(R"("text")", true);
  EXPECT_TRUE(cfg::override_settings().empty());
  EXPECT_TRUE(cfg::builtin_settings().empty());
}

TEST_F(BuiltinSettingsTest, OverrideWinsOverStoredDefaultDoesNot) {
  apply(R"({"enable-audio": "N"})", false);
  EXPECT_EQ(cfg::get_option("enable-audio"), "N");
  cfg::set_option("enable-audio", "Y");
  EXPECT_EQ(cfg::get_option("enable-audio"), "Y");
  apply(R"({"enable-audio": "X"})", true);
  EXPECT_EQ(cfg::get_option("enable-audio"), "X");
}

TEST_F(BuiltinSettingsTest, SettingsCommandGuard) {
  EXPECT_TRUE(is_settings_command("--option", true));
  EXPECT_TRUE(is_settings_command("--deploy", true));
  EXPECT_FALSE(is_settings_command("--option", false));
  EXPECT_FALSE(is_settings_command("--version", true));
  EXPECT_FALSE(command_line_settings_blocked());
  cfg::custom_client_settings().insert("disable-settings", "Y");
  EXPECT_TRUE(command_line_settings_blocked());
  cfg::builtin_settings().insert("allow-command-line-settings-when-settings-disabled", "Y");
  EXPECT_FALSE(command_line_settings_blocked());
}

}  // namespace
}  // namespace libquorvane::common
