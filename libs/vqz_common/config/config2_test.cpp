#include "libs/vqz_common/config/config2.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/password_security.h"

namespace vqz_common::config {
namespace {

using testing::ConfigFixture;

class Config2Test : public ConfigFixture {
 protected:
  toml::table file() { return toml::parse(read("2")); }
};

TEST_F(Config2Test, FileForm) {
  Config2 c;
  c.rendezvous_server = "rs:21116";
  c.nat_type = 1;
  c.serial = 4;
  c.socks = Socks5Server{"socks5://p:1", "u", "00x"};
  c.options = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(c.to_toml(),
            "rendezvous_server = 'rs:21116'\n"
            "nat_type = 1\n"
            "serial = 4\n"
            "unlock_pin = ''\n"
            "trusted_devices = ''\n"
            "\n[socks]\nproxy = 'socks5://p:1'\nusername = 'u'\npassword = '00x'\n"
            "\n[options]\na = '1'\nb = '2'\n");
  EXPECT_EQ(*Config2::from_toml(c.to_toml()), c);
}

TEST_F(Config2Test, LenientReading) {
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {"nat_type = 'x'\nserial = 7\n", true},
      {"nat_type = 99999999999\n", true},
      {"socks = ['p', 'u']\n", true},
      {"socks = ['p', 'u', 'w', 'x']\n", false},
      {"socks = 5\n", false},
      {"socks = 'p'\n", false},
      {"[options]\na = '1'\nb = 2\n", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Config2::from_toml(c.text).has_value(), c.readable) << c.text;
  auto c = *Config2::from_toml("nat_type = 'x'\nserial = 7\nsocks = ['p', 'u']\n");
  EXPECT_EQ(c.nat_type, 0);
  EXPECT_EQ(c.serial, 7);
  EXPECT_EQ(c.socks, (Socks5Server{"p", "u", ""}));
  // A value of another type in the array form is empty, as in the table form; the rest of the
  // record (options, server, trusted devices) is not lost over it.
  auto mixed = Config2::from_toml("socks = ['p', 5, 'w']\n[options]\na = '1'\n");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->socks, (Socks5Server{"p", "", "w"}));
  EXPECT_EQ(mixed->options, (StringMap{{"a", "1"}}));
  // One bad option drops only itself.
  auto o = *Config2::from_toml("[options]\na = '1'\nb = 2\n");
  EXPECT_EQ(o.options, (StringMap{{"a", "1"}}));
}

TEST_F(Config2Test, Serial) {
  for (auto [file, expected] : {std::pair{"serial = 2\n", 3}, {"serial = 7\n", 7}, {"", 3}}) {
    restart();
    write("2", file);
    EXPECT_EQ(get_serial(), expected) << file;
  }
}

TEST_F(Config2Test, DuplicateKeyGivesDefaultsAndKeepsFileAside) {
  write("2", "serial = 5\nserial = 6\n");
  EXPECT_EQ(get_serial(), 3);
  bool aside = false;
  for (auto& e : std::filesystem::directory_iterator(config_dir()))
    aside |= e.path().filename().string().starts_with("Quorvane2.toml.broken-");
  EXPECT_TRUE(aside);
}

TEST_F(Config2Test, PlainPinIsEncryptedOnFirstUseAndStaysStable) {
  write("2", "unlock_pin = '1234'\n");
  EXPECT_EQ(get_unlock_pin(), "1234");
  auto stored = toml_string(file(), "unlock_pin");
  ASSERT_TRUE(stored && stored->starts_with("00"));
  EXPECT_EQ(decrypt_text_or_keep(*stored).text, "1234");
  set_nat_type(2);
  EXPECT_EQ(toml_string(file(), "unlock_pin"), stored);
  std::string before = read("2");
  set_nat_type(2);
  EXPECT_EQ(read("2"), before);
}

TEST_F(Config2Test, EmptyPinCausesNoRewrite) {
  write("2", "unlock_pin = ''\nnat_type = 1\n");
  EXPECT_EQ(get_nat_type(), 1);
  EXPECT_EQ(read("2"), "unlock_pin = ''\nnat_type = 1\n");
}

TEST_F(Config2Test, UnlockPinSwitch) {
  set_unlock_pin("42");
  builtin_settings().insert("disable-unlock-pin", "Y");
  EXPECT_EQ(get_unlock_pin(), "");
  set_unlock_pin("43");
  builtin_settings().clear();
  EXPECT_EQ(get_unlock_pin(), "42");
}

TEST_F(Config2Test, SocksPasswordIsEncryptedInTheFile) {
  Config2 c;
  c.socks = Socks5Server{"socks5://h:1", "u", "pw"};
  EXPECT_TRUE(set_config2(c));
  EXPECT_FALSE(set_config2(c));
  auto pw = file()["socks"]["password"].value<std::string>();
  ASSERT_TRUE(pw);
  EXPECT_EQ(decrypt_text_or_keep(*pw).text, "pw");
  restart();
  EXPECT_EQ(get_config2().socks->password, "pw");
}

TEST_F(Config2Test, FastestServerIsStored) {
  set_rendezvous_server("a", 0);
  set_rendezvous_server("b", -1);
  EXPECT_EQ(read("2"), "");
  set_rendezvous_server("a", 30);
  set_rendezvous_server("b", 20);
  EXPECT_EQ(get_config2().rendezvous_server, "b");
  set_rendezvous_server("a", 10);
  EXPECT_EQ(get_config2().rendezvous_server, "a");
  reset_online();
  set_rendezvous_server("c", 50);
  EXPECT_EQ(get_config2().rendezvous_server, "c");
}

}  // namespace
}  // namespace vqz_common::config
