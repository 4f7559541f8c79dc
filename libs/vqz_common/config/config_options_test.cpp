#include "libs/vqz_common/config/config_options.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/config_toml.h"

namespace vqz_common::config {
namespace {

using testing::ConfigFixture;

class OptionsTest : public ConfigFixture {
 protected:
  std::optional<std::map<std::string, std::string>> stored_options() {
    auto text = read("2");
    if (text.empty()) return std::nullopt;
    return toml_string_map(toml::parse(text), "options");
  }
};

TEST_F(OptionsTest, LayersOverrideStoredDefault) {
  default_settings().insert("k", "default");
  EXPECT_EQ(get_option("k"), "default");
  set_option("k", "mine");
  EXPECT_EQ(get_option("k"), "mine");
  override_settings().insert("k", "forced");
  EXPECT_EQ(get_option("k"), "forced");
  EXPECT_EQ(get_option("K"), "");  // keys are exact
  auto all = get_options();
  EXPECT_EQ(all.at("k"), "forced");
  // Setting a fixed key drops what was stored.
  set_option("k", "again");
  EXPECT_FALSE(stored_options()->contains("k"));
}

TEST_F(OptionsTest, FixedMeansPresentInAnOverrideMap) {
  default_settings().insert("d", "x");
  set_option("stored", "x");
  override_display_settings().insert("view", "");
  override_local_settings().insert("local", "x");
  override_settings().insert("main", "x");
  for (const char* key : {"view", "local", "main"}) EXPECT_TRUE(is_option_fixed(key)) << key;
  for (const char* key : {"d", "stored", "absent"}) EXPECT_FALSE(is_option_fixed(key)) << key;
}

TEST_F(OptionsTest, SetOptionStoresOnlyWhatMatters) {
  default_settings().insert("d", "v");
  set_option("d", "v");  // equal to the default: never stored, no file
  EXPECT_EQ(read("2"), "");
  set_option("e", "");  // unset of an absent key: no file
  EXPECT_EQ(read("2"), "");
  set_option("a", "1");
  std::string after = read("2");
  set_option("a", "1");
  EXPECT_EQ(read("2"), after);
  set_option("a", "");
  EXPECT_FALSE(stored_options()->contains("a"));
}

TEST_F(OptionsTest, SetOptionsReplacesAndKeepsEmptyValues) {
  set_options({{"a", "1"}, {"b", "2"}});
  std::string first = read("2");
  set_options({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(read("2"), first);
  default_settings().insert("c", "x");
  set_options({{"a", ""}, {"c", "x"}});
  auto stored = *stored_options();
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"a", ""}}));
  default_settings().insert("a", "hidden");
  EXPECT_EQ(get_option("a"), "");  // the stored empty value hides the default
}

TEST(OptionToBoolTest, Table) {
  struct Case {
    const char* key;
    const char* value;
    bool expected;
  } cases[] = {
      {"allow-remote-config-modification", "", false},
      {"allow-websocket", "Y", true},
      {"allow-websocket", "y", false},
      {"stop-service", "Y", true},
      {"direct-server", "", false},
      {"force-always-relay", "N", false},
      {"enable-audio", "", true},
      {"enable-audio", "n", true},
      {"enable-audio", "N", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(option_to_bool(c.key, c.value), c.expected) << c.key << "=" << c.value;
}

}  // namespace
}  // namespace vqz_common::config
