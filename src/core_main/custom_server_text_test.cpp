#include "src/core_main/custom_server_text.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <vector>

#include "libs/base/build_info.h"
#include "libs/vqz_common/config/password_security.h"
#include "src/common/startup/custom_client.h"
#include "src/common/startup/verification_keys.h"
#include "tests/support/scoped_env.h"

namespace libquorvane::core_main {
namespace {

// The token form: URL-safe Base64 of `bytes`, characters reversed.
std::string token_of(const std::string& bytes, bool padded = false) {
  std::vector<char> out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE));
  sodium_bin2base64(
      out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
      padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string text(out.data());
  return std::string(text.rbegin(), text.rend());
}

class CustomServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    key_ = vqz_common::config::base64_encode(pk_, sizeof pk_);
  }
  std::string signed_bytes(const std::string& payload) {
    std::string out(payload.size() + crypto_sign_BYTES, '\0');
    unsigned long long len = 0;
    crypto_sign(reinterpret_cast<unsigned char*>(out.data()), &len,
                reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk_);
    out.resize(len);
    return out;
  }
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  std::string key_;
};

const char* kJson = R"({"host":"h.example","key":"K","api":"https://a","relay":"r:1"})";
const CustomServer kServer{"K", "h.example", "https://a", "r:1"};

TEST_F(CustomServerTest, ReadableForm) {
  const std::pair<const char*, CustomServer> cases[] = {
      {"prefix-host=H,key=K,api=A,relay=R.exe", {"K", "H", "A", "R"}},
      {"pelvantor-HOST=MyHost,KEY=Abc.EXE.exe", {"Abc", "MyHost", "", ""}},
      {"host=h,key=1,key=2", {"2", "h", "", ""}},
      {"host=,relay=,x=y", {"", "", "", ""}},
  };
  for (const auto& [text, server] : cases)
    EXPECT_EQ(parse_custom_server_text(text, key_), server) << text;
}

TEST_F(CustomServerTest, EncodedTokens) {
  const std::string plain = token_of(kJson);
  EXPECT_EQ(decode_custom_server_config(plain, key_), kServer);
  EXPECT_EQ(decode_custom_server_config(token_of(kJson, true), key_), kServer);
  EXPECT_EQ(parse_custom_server_text("pelvantor-licensed-" + plain + ".exe", key_), kServer);
  // A second download's " (1)" before the suffix.
  EXPECT_EQ(parse_custom_server_text("pelvantor-licensed-" + plain + " (1).exe", key_), kServer);
  EXPECT_EQ(parse_custom_server_text("a--b-licensed---" + plain, key_), kServer);
  auto none = parse_custom_server_text("pelvantor-setup.exe", key_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Failed to parse");
}

TEST_F(CustomServerTest, SignedTokensVerifyAgainstTheKey) {
  const std::string token = token_of(signed_bytes(kJson));
  EXPECT_EQ(decode_custom_server_config(token, key_), kServer);
  unsigned char other_pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char other_sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other_pk, other_sk);
  auto wrong = decode_custom_server_config(
      token, vqz_common::config::base64_encode(other_pk, sizeof other_pk));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sign:verify failed");
  EXPECT_FALSE(parse_custom_server_text("x-licensed-" + token, "not a key"));
}

// The libraries the program links take the verification keys from the build alone; only the
// test program pelvantor-test-keys reads them from the environment.
TEST(VerificationKeysTest, TheEnvironmentNeverReplacesTheBuildsKeys) {
  const std::string client_key = common::custom_client_verification_key();
  const std::map<std::string, std::string> keys = {{"QUORVANE_CUSTOM_CLIENT_KEY", "AAAA"},
                                                   {"QUORVANE_CUSTOM_SERVER_KEY", "BBBB"}};
  test_support::ScopedEnv env(keys);
  EXPECT_EQ(common::verification_key_from_environment("QUORVANE_CUSTOM_CLIENT_KEY"), std::nullopt);
  EXPECT_EQ(common::verification_key_from_environment("QUORVANE_CUSTOM_SERVER_KEY"), std::nullopt);
  EXPECT_EQ(common::custom_client_verification_key(), client_key);
  EXPECT_EQ(custom_server_verification_key(), base::kCustomServerKey);
}

}  // namespace
}  // namespace libquorvane::core_main
