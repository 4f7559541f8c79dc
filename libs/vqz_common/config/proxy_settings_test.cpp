#include "libs/vqz_common/config/proxy_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;

Socks5Server socks(std::string proxy, std::string user = {}, std::string password = {}) {
  return Socks5Server{std::move(proxy), std::move(user), std::move(password)};
}

class ProxySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }
  static void reset_all() { reset_store_for_test(); }
  // Whether something wrote the Config2 file since the last call.
  static bool file_written() {
    auto path = config_path("2");
    bool written = fs::exists(path);
    fs::remove(path);
    return written;
  }

  test_support::TempHome home_;
};

TEST_F(ProxySettingsTest, OverrideOutranksStoredWhichOutranksDefault) {
  EXPECT_FALSE(get_socks());
  EXPECT_FALSE(has_socks());
  default_settings().insert("proxy-url", "socks5://default:1080");
  EXPECT_EQ(get_socks(), socks("socks5://default:1080"));
  set_socks(socks("http://mine:3128", "me", "pw"));
  EXPECT_EQ(get_socks(), socks("http://mine:3128", "me", "pw"));
  override_settings().insert("proxy-url", "socks5://fixed:1080");
  override_settings().insert("proxy-password", "fixedpw");
  EXPECT_EQ(get_socks(), socks("socks5://fixed:1080", "", "fixedpw"));
  EXPECT_TRUE(has_socks());
}

TEST_F(ProxySettingsTest, FixedProxyWithEmptyUrlIsStillAProxyAndCannotChange) {
  override_settings().insert("proxy-url", "");
  EXPECT_EQ(get_socks(), socks(""));
  EXPECT_TRUE(has_socks());
  set_socks(socks("http://mine:3128"));
  EXPECT_FALSE(file_written());
  EXPECT_EQ(get_socks(), socks(""));
}

TEST_F(ProxySettingsTest, StoresOnlyRealChanges) {
  set_socks(std::nullopt);
  EXPECT_FALSE(file_written()) << "clearing nothing";

  set_socks(socks("http://p:1", "u", "secret"));
  auto stored = load_config2().socks;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->proxy, "http://p:1");
  EXPECT_TRUE(stored->password.starts_with("00")) << "the password is sealed in the file";
  EXPECT_TRUE(file_written());
  set_socks(socks("http://p:1", "u", "secret"));
  EXPECT_FALSE(file_written());
  set_socks(socks("http://p:1", "u", "other"));
  EXPECT_TRUE(file_written());
  set_socks(std::nullopt);
  EXPECT_TRUE(file_written());
  EXPECT_FALSE(get_socks());
}

TEST_F(ProxySettingsTest, ProxyEqualToTheDefaultsIsNotStored) {
  default_settings().insert("proxy-url", "socks5://d:1080");
  default_settings().insert("proxy-username", "");
  default_settings().insert("proxy-password", "");
  set_socks(socks("socks5://d:1080"));
  EXPECT_FALSE(file_written());
  EXPECT_EQ(get_socks(), socks("socks5://d:1080"));

  // A missing user name in the defaults is not the empty one.
  reset_store_for_test(StoreReset::kSettingsMaps);
  default_settings().insert("proxy-url", "socks5://d:1080");
  set_socks(socks("socks5://d:1080"));
  EXPECT_TRUE(file_written());
}

TEST_F(ProxySettingsTest, StoredOptionsDoNotNameAProxy) {
  set_option("proxy-url", "http://x:1");
  EXPECT_FALSE(get_socks());
  EXPECT_FALSE(has_socks());
}

TEST(SocksFromOptionsTest, NeedsTheUrlKey) {
  EXPECT_FALSE(socks_from_options({{"proxy-username", "u"}}));
  EXPECT_EQ(socks_from_options({{"proxy-url", "h:1"}, {"proxy-username", "u"}}), socks("h:1", "u"));
}

}  // namespace
}  // namespace vqz_common::config
