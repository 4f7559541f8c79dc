#include "libs/vqz_common/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/config_toml.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/config/password_security.h"

namespace vqz_common::config {
namespace {

using testing::ConfigFixture;

class ConfigTest : public ConfigFixture {
 protected:
  toml::table file_table() { return toml::parse(read("")); }
};

TEST_F(ConfigTest, FirstStartWritesEncryptedIdOnly) {
  std::string id = get_id();
  ASSERT_FALSE(id.empty());
  struct stat st {};
  ASSERT_EQ(::stat(config_path("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto table = file_table();
  EXPECT_FALSE(table.contains("id"));
  EXPECT_EQ(decrypt_text_or_keep(*toml_string(table, "enc_id")).text, id);
  restart();
  EXPECT_EQ(get_id(), id);
}

TEST_F(ConfigTest, ExactFileForm) {
  Config c;
  c.enc_id = "00abc";
  c.key_pair = {{1, 2}, {3}};
  c.key_confirmed = true;
  c.keys_confirmed = {{"a.example:21116", false}};
  EXPECT_EQ(c.to_toml(),
            "enc_id = '00abc'\n"
            "password = ''\n"
            "salt = ''\n"
            "key_pair = [\n    [\n        1,\n        2,\n    ],\n    [\n        3,\n    ],\n]\n"
            "key_confirmed = true\n"
            "\n[keys_confirmed]\n\"a.example:21116\" = false\n");
  auto back = Config::from_toml(c.to_toml());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, LenientAndStrictReading) {
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {"unknown = 1\n[other]\nx = 2\n", true},
      {"key_pair = [[1, 2], [3]]\n", true},
      {"key_pair = [[1], [2], [3]]\n", false},
      {"key_pair = [[256], []]\n", false},
      {"key_confirmed = 'yes'\n", false},
      {"salt = 5\n", false},
      {"[keys_confirmed]\ngood = true\nbad = 'x'\n", true},  // the bad entry alone is dropped
  };
  for (const auto& c : cases) {
    auto r = Config::from_toml(c.text);
    EXPECT_EQ(r.has_value(), c.readable) << c.text;
  }
  auto r = Config::from_toml("[keys_confirmed]\ngood = true\nbad = 'x'\n");
  EXPECT_EQ(r->keys_confirmed, (std::map<std::string, bool>{{"good", true}}));
}

TEST_F(ConfigTest, OlderPlainIdIsKeptAndEncrypted) {
  write("", "id = 'abcdef123'\nunknown = 'gone'\n");
  EXPECT_EQ(get_id(), "abcdef123");
  auto table = file_table();
  EXPECT_FALSE(table.contains("id"));
  EXPECT_FALSE(table.contains("unknown"));
  EXPECT_EQ(decrypt_text_or_keep(*toml_string(table, "enc_id")).text, "abcdef123");
}

TEST_F(ConfigTest, BrokenFileIsKeptAsideAndReplaced) {
  write("", "enc_id = [\n");
  std::string id = get_id();
  EXPECT_FALSE(id.empty());
  size_t aside = 0;
  for (auto& e : std::filesystem::directory_iterator(config_dir()))
    aside += e.path().filename().string().find("Quorvane.toml.broken-") == 0;
  EXPECT_EQ(aside, 1u);
  EXPECT_TRUE(file_table().contains("enc_id"));
}

TEST_F(ConfigTest, UnchangedPasswordKeepsItsStoredText) {
  with_config_write([](Config& c) {
    c.password = "plain-pw";
    return true;
  });
  std::string first = read("");
  auto stored = toml_string(file_table(), "password");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("00"));
  set_key_confirmed(true);  // another store, same password
  EXPECT_EQ(toml_string(file_table(), "password"), stored);
  restart();
  EXPECT_EQ(get_config().password, "plain-pw");  // held decrypted in memory
}

TEST_F(ConfigTest, ForeignIdIsReplacedAndBadHashIsClearedOnStore) {
  std::string foreign = "00" + base64_encode(std::string(40, 'f'));
  std::string inner = "00" + base64_encode(std::string(32, 'd'));
  std::string hashed =
      "01" + base64_encode(*symmetric_crypt(ByteVector(inner.begin(), inner.end()), true));
  write("", "enc_id = '" + foreign + "'\npassword = '" + hashed + "'\nsalt = ''\n");
  std::string id = get_id();
  EXPECT_FALSE(id.empty());
  auto table = file_table();
  EXPECT_EQ(decrypt_text_or_keep(*toml_string(table, "enc_id")).text, id);
  // A hashed password without its salt cannot be checked: neither is written.
  EXPECT_EQ(toml_string(table, "password"), "");
  EXPECT_EQ(toml_string(table, "salt"), "");
}

TEST_F(ConfigTest, OverlongIdIsStoredWhole) {
  std::string id(200, 'i');
  set_id(id);
  restart();
  EXPECT_EQ(get_id(), id);
}

TEST_F(ConfigTest, KeyPairIsStoredBeforeItIsReturned) {
  KeyPair pair = get_key_pair();
  ASSERT_EQ(pair.secret_key.size(), 64u);
  ASSERT_EQ(pair.public_key.size(), 32u);
  EXPECT_TRUE(
      std::equal(pair.public_key.begin(), pair.public_key.end(), pair.secret_key.begin() + 32));
  // On disk at once, no background thread involved.
  EXPECT_EQ(load_config_from_file().key_pair, pair);
  EXPECT_EQ(get_key_pair(), pair);
  restart();
  EXPECT_EQ(get_key_pair(), pair);
}

TEST_F(ConfigTest, ConcurrentFirstCallsShareOnePair) {
  std::vector<KeyPair> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = get_key_pair(); });
  for (auto& t : threads) t.join();
  for (auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(load_config_from_file().key_pair, seen[0]);
}

TEST_F(ConfigTest, KeyPairOfWrongLengthIsReplaced) {
  write("", "key_pair = [[1, 2, 3], [4]]\n");
  KeyPair pair = get_key_pair();
  EXPECT_TRUE(is_usable_key_pair(pair));
  EXPECT_EQ(load_config_from_file().key_pair, pair);
}

TEST_F(ConfigTest, Accessors) {
  set_host_key_confirmed("h1", true);
  set_key_confirmed(true);
  EXPECT_TRUE(get_host_key_confirmed("h1"));
  EXPECT_FALSE(get_host_key_confirmed("H1"));
  std::string before = read("");
  set_key_confirmed(true);
  set_host_key_confirmed("h1", true);
  EXPECT_EQ(read(""), before);  // nothing changed, nothing written
  set_key_confirmed(false);
  EXPECT_TRUE(get_config().keys_confirmed.empty());
  EXPECT_FALSE(set_config(get_config()));
  Config next = get_config();
  next.salt = "s";
  EXPECT_TRUE(set_config(next));
  restart();
  EXPECT_EQ(get_config().salt, "s");
}

TEST_F(ConfigTest, BuiltinSwitchesAreExactTexts) {
  builtin_settings().insert("register-device", "n");
  EXPECT_FALSE(is_register_device_disabled());
  builtin_settings().insert("register-device", "N");
  EXPECT_TRUE(is_register_device_disabled());
  builtin_settings().insert("disable-change-id", "Y");
  EXPECT_TRUE(is_disable_change_id());
  EXPECT_FALSE(is_disable_change_permanent_password());
}

TEST(IpcPathTest, SharedServiceFolder) {
  set_app_name("Quorvane");
  std::string user = "/tmp/Quorvane-" + std::to_string(::geteuid());
  EXPECT_EQ(ipc_path(""), std::filesystem::path(user) / "ipc");
  EXPECT_EQ(ipc_path("_service"), "/tmp/Quorvane-service/ipc_service");
  EXPECT_EQ(ipc_path("_uinput_kb"), "/tmp/Quorvane-service/ipc_uinput_kb");
  EXPECT_EQ(ipc_path("_uinput"), std::filesystem::path(user) / "ipc_uinput");
}

}  // namespace
}  // namespace vqz_common::config
