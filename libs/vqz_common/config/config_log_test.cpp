#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace vqz_common::config {
namespace {

class ConfigLogTest : public testing::ConfigFixture {
 protected:
  void SetUp() override {
    testing::ConfigFixture::SetUp();
    log::LogCapture::get().clear();
  }
  std::string logged() { return log::LogCapture::get().text(); }
};

TEST_F(ConfigLogTest, StandardLinesAndNoSecrets) {
  EXPECT_FALSE(get_id().empty());
  with_config_write([](Config& c) {
    c.password = "Plain-Secret-1";
    return true;
  });
  set_permanent_password("Hashed-Secret-2");
  set_unlock_pin("918273");
  Config2 c2 = get_config2();
  c2.socks = Socks5Server{"socks5://h:1", "u", "Socks-Secret-3"};
  set_config2(c2);
  restart();
  (void)get_config();  // loads and traces the record
  (void)get_unlock_pin();
  std::string text = logged();
  EXPECT_NE(text.find("ID is invalid, generating new one"), std::string::npos) << text;
  EXPECT_NE(text.find("Config { id: "), std::string::npos) << text;
  for (const char* secret : {"Plain-Secret-1", "Hashed-Secret-2", "918273", "Socks-Secret-3"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(ConfigLogTest, FailuresAreLoggedWithTheirTexts) {
  write("2", "serial = 1\nserial = 2\n");
  (void)get_serial();
  std::string enc = config::encrypt_text_or_keep("x", 128);
  config::encrypt_text_or_keep(enc, 128);
  std::string text = logged();
  EXPECT_NE(text.find("Failed to load config '" + config_path("2").string() + "': Bad TOML data"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Duplicate encryption!"), std::string::npos);
  EXPECT_NE(text.find("Kept unreadable config"), std::string::npos);
}

TEST_F(ConfigLogTest, StoreFailureIsLogged) {
  // A file where the folder should be: the store cannot create its directory.
  std::filesystem::remove_all(config_dir());
  std::ofstream(config_dir().string()) << "x";
  set_nat_type(5);
  EXPECT_NE(logged().find("Failed to store 2 config: Failed to create directory"),
            std::string::npos)
      << logged();
  EXPECT_EQ(get_nat_type(), 5);  // the record in memory keeps the change
}

}  // namespace
}  // namespace vqz_common::config
