#include "libs/vqz_common/config/config_local.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_test_fixture.h"

namespace vqz_common::config {
namespace {

using testing::ConfigFixture;

class LocalConfigTest : public ConfigFixture {};

TEST_F(LocalConfigTest, NoFileGivesDefaultsAndFirstChangeCreatesIt) {
  EXPECT_EQ(get_remote_id(), "");
  EXPECT_EQ(get_size(), (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(config_path("_local")));
  set_remote_id("123");
  EXPECT_TRUE(std::filesystem::exists(config_path("_local")));
  restart();
  EXPECT_EQ(get_remote_id(), "123");
}

TEST_F(LocalConfigTest, FileFormAndLenientFields) {
  LocalConfig c;
  c.remote_id = "r";
  c.size = {1, 2, 300, 400};
  c.fav = {"b", "a"};
  c.options = {{"lang", "de"}};
  EXPECT_EQ(c.to_toml(),
            "remote_id = 'r'\n"
            "kb_layout_type = ''\n"
            "size = [\n    1,\n    2,\n    300,\n    400,\n]\n"
            "fav = [\n    'b',\n    'a',\n]\n"
            "\n[options]\nlang = 'de'\n"
            "\n[ui_flutter]\n");
  EXPECT_EQ(*LocalConfig::from_toml(c.to_toml()), c);

  write("_local",
        "remote_id = 'x'\nsize = [1, 2, 3]\nfav = ['a', 1]\nextra = 1\n"
        "[options]\nkeep = 'y'\nbad = 5\n");
  LocalConfig l = load_local_config();
  EXPECT_EQ(l.remote_id, "x");
  EXPECT_EQ(l.size, (std::array<int32_t, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(l.fav.empty());
  EXPECT_EQ(l.options, (StringMap{{"keep", "y"}}));  // the bad entry alone is dropped
  write("_local", "size = [0, 0, 10, 10]\n");
  EXPECT_EQ(load_local_config().size, (std::array<int32_t, 4>{0, 0, 10, 10}));
}

TEST_F(LocalConfigTest, SetLocalOptionRules) {
  default_local_settings().insert("theme", "dark");
  override_local_settings().insert("enable-webrtc", "N");
  set_local_option("theme", "light");
  EXPECT_EQ(get_local_option("theme"), "light");
  set_local_option("theme", "dark");  // the default: entry removed, default shows through
  EXPECT_EQ(get_local_option("theme"), "dark");
  default_local_settings().insert("theme", "blue");
  EXPECT_EQ(get_local_option("theme"), "blue");
  set_local_option("enable-webrtc", "Y");
  EXPECT_EQ(get_local_option("enable-webrtc"), "N");
  set_local_option("lang", "default");
  EXPECT_EQ(load_local_config().options.at("lang"), "");
  std::string before = read("_local");
  set_local_option("none", "");
  EXPECT_EQ(read("_local"), before);
}

TEST_F(LocalConfigTest, SizeAndFav) {
  set_size(0, 0, 299, 800);
  EXPECT_EQ(get_size(), (std::array<int32_t, 4>{0, 0, 0, 0}));
  set_size(5, 6, 300, 300);
  EXPECT_EQ(get_size(), (std::array<int32_t, 4>{5, 6, 300, 300}));
  set_fav({"a", "b"});
  std::string before = read("_local");
  set_fav({"a", "b"});
  EXPECT_EQ(read("_local"), before);
  set_fav({"b", "a"});
  EXPECT_EQ(get_fav(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(LocalConfigTest, NormalizedOptions) {
  set_local_option("lang", "br");
  EXPECT_EQ(get_option_normalized("lang"), "pt-br");
  set_local_option("lang", "BR");
  EXPECT_EQ(get_option_normalized("lang"), "BR");
  set_rendezvous_server_test(nullptr);
  EXPECT_EQ(get_option_normalized("enable-udp-punch"), "N");
  set_rendezvous_server_test([](std::string_view) { return true; });
  EXPECT_EQ(get_option_normalized("enable-udp-punch"), "");
  set_local_option("enable-webrtc", "Y");
  set_rendezvous_server_test(nullptr);
  EXPECT_EQ(get_option_normalized("enable-webrtc"), "Y");
}

}  // namespace
}  // namespace vqz_common::config
