#include "libs/vqz_common/config/password_security.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/store_test_support.h"

namespace vqz_common::config {
namespace {

using config::testing::ConfigFixture;

class PasswordSecurityTest : public ConfigFixture {};

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(PasswordSecurityTest, EncryptDecryptEdgeCases) {
  EXPECT_EQ(encrypt_text_or_keep("", 128), "");
  Decrypted empty = decrypt_text_or_keep("");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.decrypted);
  EXPECT_FALSE(empty.should_store);

  std::string a = encrypt_text_or_keep("secret", 128);
  std::string b = encrypt_text_or_keep("secret", 128);
  EXPECT_TRUE(a.starts_with("00"));
  EXPECT_NE(a, b);  // fresh nonce each time
  EXPECT_EQ(decrypt_text_or_keep(a).text, "secret");
  EXPECT_TRUE(decrypt_text_or_keep(b).decrypted);
  EXPECT_EQ(base64_decode(a.substr(2))->size(), 6u + 41u);

  // Already encrypted: returned unchanged.
  EXPECT_EQ(encrypt_text_or_keep(a, 128), a);

  // Characters are counted, not bytes.
  std::string wide = repeat("\xc3\xa9", 128);
  EXPECT_EQ(decrypt_text_or_keep(encrypt_text_or_keep(wide, 128)).text, wide);
  // Over the limit the secret is stored whole, never as "".
  std::string long_text(129, 'p');
  std::string stored = encrypt_text_or_keep(long_text, 128);
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(decrypt_text_or_keep(stored).text, long_text);

  // Plain text and text that looks encrypted under another key.
  Decrypted plain = decrypt_text_or_keep("hello");
  EXPECT_FALSE(plain.decrypted);
  EXPECT_TRUE(plain.should_store);
  std::string foreign = "00" + base64_encode(std::string(40, 'z'));
  EXPECT_FALSE(decrypt_text_or_keep(foreign).should_store);
  EXPECT_TRUE(decrypt_v01_text_or_keep("01" + base64_encode(std::string(40, 'z'))).should_store);
}

TEST_F(PasswordSecurityTest, OlderZeroNonceFormStillOpens) {
  auto uuid = get_uuid();
  uint8_t key[32] = {};
  std::copy_n(uuid.begin(), std::min<size_t>(32, uuid.size()), key);
  uint8_t nonce[24] = {};
  std::string plain = "legacy";
  ByteVector box(plain.size() + 16);
  crypto_secretbox_easy(box.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                        nonce, key);
  EXPECT_EQ(decrypt_text_or_keep("00" + base64_encode(box)).text, "legacy");
}

TEST_F(PasswordSecurityTest, TextSealedUnderPublicKeyStillOpens) {
  auto pair = config::get_key_pair();
  uint8_t key[32] = {};
  std::copy_n(pair.public_key.begin(), 32, key);
  std::string plain = "from before the machine id";
  ByteVector sealed(1 + 24 + 16 + plain.size());
  sealed[0] = 1;
  randombytes_buf(sealed.data() + 1, 24);
  crypto_secretbox_easy(sealed.data() + 25, reinterpret_cast<const uint8_t*>(plain.data()),
                        plain.size(), sealed.data() + 1, key);
  config::reset_store_for_test(
      config::StoreReset::kKeyPair);  // the fall-back reads the pair back from the file
  EXPECT_EQ(decrypt_text_or_keep("00" + base64_encode(sealed)).text, plain);
}

TEST_F(PasswordSecurityTest, CheckPasswordStorage) {
  auto hashed = [](std::string inner) {
    auto sealed = symmetric_crypt(ByteVector(inner.begin(), inner.end()), true);
    return "01" + base64_encode(*sealed);
  };
  std::string digest_text = "00" + base64_encode(std::string(32, 'd'));
  struct Case {
    std::string password, salt;
    const char* error;  // nullptr: success
    std::string after;
  } cases[] = {
      {"", "", nullptr, ""},
      {"x", "", nullptr, "x"},
      {"00ab", "", nullptr, "00ab"},  // too short to be encrypted: a plain password
      {encrypt_text_or_keep("pw", 128), "", nullptr, "pw"},
      {"00" + base64_encode(std::string(40, 'z')), "",
       "Invalid permanent password encrypted hash storage", ""},
      {hashed(digest_text), "", "Permanent password hash storage requires a non-empty salt", ""},
      {hashed(digest_text), "salt", nullptr, ""},
      {hashed("00short"), "salt", "Invalid permanent password encrypted hash storage", ""},
      {"01notsealed", "", nullptr, "01notsealed"},
  };
  for (auto& c : cases) {
    config::Config record;
    record.password = c.password;
    record.salt = c.salt;
    auto result = config::check_password_storage(record);
    if (c.error) {
      ASSERT_FALSE(result) << c.password;
      EXPECT_EQ(result.error().message(), c.error);
    } else {
      EXPECT_TRUE(result) << c.password;
      if (!c.after.empty()) {
        EXPECT_EQ(record.password, c.after);
      }
    }
  }
  EXPECT_TRUE(hashed_password_digest(hashed(digest_text)));
  EXPECT_FALSE(hashed_password_digest(encrypt_text_or_keep("pw", 128)));
}

TEST_F(PasswordSecurityTest, ByteForms) {
  ByteVector secret = {1, 2, 3};
  ByteVector sealed = encrypt_vec_or_original(secret, "00", 1024);
  EXPECT_EQ(sealed[0], '0');
  EXPECT_EQ(encrypt_vec_or_original(sealed, "00", 1024), sealed);  // never sealed twice
  EXPECT_EQ(encrypt_vec_or_original(ByteVector(1025, 7), "00", 1024), ByteVector(1025, 7));
  auto opened = decrypt_vec_or_original(sealed, "00");
  EXPECT_TRUE(opened.decrypted);
  EXPECT_EQ(opened.data, secret);
  EXPECT_FALSE(decrypt_vec_or_original(secret, "00").decrypted);
}

TEST(Base64Test, StrictStandardAlphabet) {
  EXPECT_EQ(base64_encode(std::string_view("ab")), "YWI=");
  EXPECT_TRUE(base64_decode("YWI="));
  EXPECT_FALSE(base64_decode("YWI"));
  EXPECT_FALSE(base64_decode("YW I="));
  EXPECT_FALSE(base64_decode("-_=="));
  EXPECT_EQ(lossy_utf8(reinterpret_cast<const uint8_t*>("a\xff"), 2), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vqz_common::config
