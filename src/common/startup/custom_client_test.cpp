#include "src/common/startup/custom_client.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::common {
namespace {

namespace cfg = vqz_common::config;
namespace ps = vqz_common::config;

// A test vendor key pair from a fixed seed signs the fixtures.
struct TestSigner {
  uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_SECRETKEYBYTES];
  explicit TestSigner(uint8_t seed_byte) {
    EXPECT_GE(sodium_init(), 0);
    uint8_t seed[crypto_sign_SEEDBYTES];
    std::fill(std::begin(seed), std::end(seed), seed_byte);
    crypto_sign_seed_keypair(pk, sk, seed);
  }
  std::string public_key() const { return ps::base64_encode(pk, sizeof pk); }
  std::string sign(std::string_view payload) const {
    std::vector<uint8_t> out(payload.size() + crypto_sign_BYTES);
    unsigned long long len = 0;
    crypto_sign(out.data(), &len, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                sk);
    return "  " + ps::base64_encode(out.data(), len) + "\n";
  }
};

class CustomClientTest : public cfg::testing::ConfigFixture {
 protected:
  TestSigner vendor_{7};
  TestSigner other_{9};
};

TEST_F(CustomClientTest, ErrorsApplyNothing) {
  struct Case {
    std::string text;
    std::string key;
    const char* error;
  } cases[] = {
      {"not base64!", vendor_.public_key(), "Failed to decode custom client config"},
      {vendor_.sign("{}"), "AAAA", "Failed to parse public key of custom client"},
      {other_.sign(R"({"default-settings": {"enable-audio": "N"}})"), vendor_.public_key(),
       "Failed to dec custom client config"},
      {ps::base64_encode(std::string_view("short")), vendor_.public_key(),
       "Failed to dec custom client config"},
      {vendor_.sign(R"(["a"])"), vendor_.public_key(), "Failed to parse custom client config"},
      {vendor_.sign(R"({"a": "b"} x)"), vendor_.public_key(),
       "Failed to parse custom client config"},
  };
  for (const auto& c : cases) {
    auto r = apply_custom_client_text(c.text, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(cfg::default_settings().empty());
  EXPECT_TRUE(cfg::custom_client_settings().empty());
}

TEST_F(CustomClientTest, SignedPayloadFillsTheMaps) {
  std::string payload = R"({"app-name": "Other", "conn-type": "outgoing", "hide-tray": "Y",
      "number": 5, "default-settings": {"custom-rendezvous-server": "mine:1"},
      "override-settings": {"relay-server": "relay:2"}})";
  ASSERT_TRUE(apply_custom_client_text(vendor_.sign(payload), vendor_.public_key()));
  EXPECT_EQ(cfg::app_name(), "Other");
  EXPECT_EQ(cfg::custom_client_settings().snapshot(),
            (cfg::StringMap{{"conn-type", "outgoing"}, {"hide-tray", "Y"}}));
  EXPECT_FALSE(cfg::builtin_settings().contains("hide-tray"));
  install_vendor_defaults();
  // The vendor default replaces a default of the custom configuration; overrides stay.
  EXPECT_EQ(cfg::get_option("custom-rendezvous-server"), vendor_values().id_server_ip + ":21116");
  EXPECT_EQ(cfg::get_option("relay-server"), "relay:2");
  EXPECT_EQ(cfg::get_option("approve-mode"), "password-click");
  EXPECT_EQ(cfg::default_local_settings().value("enable-webrtc"), "N");
  EXPECT_EQ(cfg::builtin_settings().value("register-device"), "N");
  EXPECT_EQ(cfg::custom_client_settings().value("disable-tcp-listen"), "Y");
  EXPECT_EQ(websocket_host_name().size(), 20u);
  // No permanent password is built in unless a deployment sets one.
  EXPECT_TRUE(cfg::hard_settings().empty());
}

TEST_F(CustomClientTest, FileBesideExecutableAndAppName) {
  test_support::TempDir exe_dir;
  std::ofstream(exe_dir.path() / "custom.txt") << "garbage";
  auto prepared = prepare_process_config(exe_dir.path());
  finish_process_config(prepared);
  // Raised before any log is open: held for it.
  ASSERT_EQ(prepared.early_records.size(), 1u);
  EXPECT_EQ(prepared.early_records[0].message, "Failed to decode custom client config");
  EXPECT_EQ(cfg::app_name(), "QuorvaneInternal");
  EXPECT_EQ(cfg::default_settings().value("verification-method"), "use-permanent-password");
  EXPECT_EQ(cfg::config_path("2").filename(), "QuorvaneInternal2.toml");
  EXPECT_EQ(cfg::config_dir().filename(), "quorvaneinternal");
}

TEST_F(CustomClientTest, BuiltInPasswordWarningWaitsForTheLog) {
  cfg::hard_settings().insert("password", "Built-In-1");
  auto prepared = prepare_process_config({});
  EXPECT_TRUE(prepared.early_records.empty());
  finish_process_config(prepared);
  ASSERT_EQ(prepared.early_records.size(), 1u);
  const auto& record = prepared.early_records[0];
  EXPECT_EQ(record.level, vqz_common::log::Level::kWarn);
  EXPECT_EQ(record.target, "vqz_common::config");
  auto& capture = vqz_common::log::LogCapture::get();
  capture.take();
  write_early_records(prepared.early_records);
  EXPECT_EQ(capture.take(),
            std::vector<std::string>{"A built-in permanent password is configured for this build"});
}

}  // namespace
}  // namespace libquorvane::common
