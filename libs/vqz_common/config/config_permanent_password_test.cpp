#include "libs/vqz_common/config/config_permanent_password.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/password_security.h"

namespace vqz_common::config {
namespace {

using testing::ConfigFixture;

class PermanentPasswordTest : public ConfigFixture {
 protected:
  static std::string hashed_storage(std::string_view password, std::string_view salt) {
    std::string inner = "00" + base64_encode(hash_permanent_password(password, salt));
    return "01" + base64_encode(*symmetric_crypt(ByteVector(inner.begin(), inner.end()), true));
  }
  static std::string config2_trusted() { return get_config2().trusted_devices; }
};

TEST_F(PermanentPasswordTest, SetStoresSaltedHash) {
  EXPECT_FALSE(has_permanent_password());
  EXPECT_TRUE(set_permanent_password("hunter2"));
  auto [storage, salt] = get_permanent_password_storage_and_salt();
  EXPECT_TRUE(storage.starts_with("01"));
  ASSERT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("23456789abcdefghijkmnpqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(*hashed_password_digest(storage), hash_permanent_password("hunter2", salt));
  EXPECT_TRUE(has_permanent_password());
  // The trusted devices went with the change.
  EXPECT_EQ(decrypt_text_or_keep(config2_trusted()).text, "[]");
  restart();
  EXPECT_EQ(get_permanent_password_storage_and_salt().first, storage);
  EXPECT_EQ(get_permanent_password_salt(), salt);
}

TEST_F(PermanentPasswordTest, EmptyRemovesAndKeepsSalt) {
  set_permanent_password("x");
  std::string salt = get_permanent_password_storage_and_salt().second;
  EXPECT_TRUE(set_permanent_password(""));
  EXPECT_EQ(get_permanent_password_storage_and_salt(),
            (std::pair<std::string, std::string>{"", salt}));
  builtin_settings().insert("disable-change-permanent-password", "Y");
  EXPECT_FALSE(set_permanent_password("y"));
  EXPECT_EQ(get_permanent_password_storage_and_salt().first, "");
}

TEST_F(PermanentPasswordTest, StorageUsability) {
  std::string hashed = hashed_storage("p", "s");
  struct Case {
    std::string storage;
    size_t salt_len;
    bool usable;
  } cases[] = {
      {"", 5, false},
      {hashed, 0, false},
      {hashed, 4, true},
      {"plain", 0, true},
      {encrypt_text_or_keep("old", 128), 0, true},
      {"00" + base64_encode(std::string(40, 'z')), 0, false},
      {"01" + base64_encode(std::string(40, 'z')), 0, true},  // another key: a plain password
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_permanent_password_storage_usable(c.storage, c.salt_len), c.usable) << c.storage;
}

TEST_F(PermanentPasswordTest, SaltIsBoundToHashedStorage) {
  set_permanent_password("p");
  std::string salt = get_permanent_password_storage_and_salt().second;
  set_salt("other");
  EXPECT_EQ(get_permanent_password_storage_and_salt().second, salt);

  // A plain older password does not bind it; a foreign "01" text does.
  with_config_write([](Config& c) {
    c.password = "plain";
    return true;
  });
  set_salt("changed");
  EXPECT_EQ(get_permanent_password_storage_and_salt().second, "changed");
  with_config_write([](Config& c) {
    c.password = "01" + base64_encode(std::string(40, 'z'));
    return true;
  });
  set_salt("again");
  EXPECT_EQ(get_permanent_password_storage_and_salt().second, "changed");
}

TEST_F(PermanentPasswordTest, ApplySyncedStorage) {
  std::string hashed = hashed_storage("p", "salt1");
  auto no_salt = apply_permanent_password_storage(hashed, "");
  ASSERT_FALSE(no_salt);
  EXPECT_EQ(no_salt.error().message(),
            "Refusing to persist permanent password storage without salt");
  auto old_form = apply_permanent_password_storage(encrypt_text_or_keep("p", 128), "salt1");
  ASSERT_FALSE(old_form);
  EXPECT_EQ(old_form.error().message(), "Invalid permanent password storage sync payload");
  EXPECT_EQ(apply_permanent_password_storage(hashed, "salt1"), true);
  EXPECT_EQ(apply_permanent_password_storage(hashed, "salt1"), false);
  EXPECT_EQ(apply_permanent_password_storage("", ""), true);
  EXPECT_EQ(get_permanent_password_storage_and_salt().first, "");
  EXPECT_EQ(apply_permanent_password_storage("", "salt1"), false);
  EXPECT_EQ(apply_permanent_password_storage("", "salt2"), true);
}

// The file was replaced by something that cannot be read (here a folder; a process out of
// descriptors is the same): the change cannot be made, and no caller may be told it was, while
// the password in force stays the old one.
TEST_F(PermanentPasswordTest, AChangeThatCannotBeStoredIsNotReportedAsDone) {
  ASSERT_TRUE(set_permanent_password("old"));
  const auto before = get_permanent_password_storage_and_salt();
  std::filesystem::remove(config_path(""));
  std::filesystem::create_directory(config_path(""));
  EXPECT_FALSE(set_permanent_password("new"));
  EXPECT_FALSE(set_permanent_password(""));
  EXPECT_FALSE(
      apply_permanent_password_storage(hashed_storage("new", before.second), before.second));
  EXPECT_FALSE(apply_permanent_password_storage("", ""));
  EXPECT_EQ(get_permanent_password_storage_and_salt(), before);
}

TEST_F(PermanentPasswordTest, BuiltinPasswordFromHardSettings) {
  std::string digest = "00" + base64_encode(hash_permanent_password("vendor", "hs"));
  hard_settings().insert("password", digest);
  hard_settings().insert("salt", "hs");
  EXPECT_TRUE(has_permanent_password());
  EXPECT_TRUE(is_builtin_permanent_password_in_use());
  EXPECT_EQ(get_permanent_password_salt(), "hs");
  EXPECT_TRUE(set_permanent_password("vendor"));
  EXPECT_EQ(get_permanent_password_storage_and_salt().first, "");  // nothing stored
  EXPECT_TRUE(set_permanent_password("mine"));
  EXPECT_FALSE(is_builtin_permanent_password_in_use());
}

}  // namespace
}  // namespace vqz_common::config
