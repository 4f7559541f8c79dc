#include "src/auth_2fa/setup_handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/password_security.h"
#include "src/auth_2fa/qr_image.h"
#include "src/auth_2fa/totp.h"

namespace libquorvane::auth_2fa {
namespace {

class FakeSetupHost : public SetupHost {
 public:
  std::string device_id() override { return id; }
  void set_option_via_service(const std::string& key, const std::string& value) override {
    ++writes;
    if (value.empty()) {
      service_options.erase(key);
    } else {
      service_options[key] = value;
    }
  }
  std::string cached_option(const std::string& key) override {
    auto it = cache.find(key);
    return it == cache.end() ? "" : it->second;
  }
  void refresh_cached_options() override {
    ++refreshes;
    cache = service_options;
  }

  std::string id = "123456789";
  std::map<std::string, std::string> service_options;
  std::map<std::string, std::string> cache;
  int writes = 0;
  int refreshes = 0;
};

class SetupHandlers : public vqz_common::config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (!base::find_executable("oathtool")) GTEST_SKIP() << "oathtool is not installed";
  }
  // The code an authenticator app shows for the URI's secret at the clock's time.
  std::string app_code(const std::string& uri, std::int64_t offset_steps = 0) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(uri, m, std::regex("secret=([A-Z2-7]+)")));
    auto t = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch())
                 .count() +
             offset_steps * 30;
    auto out =
        base::run_process({"oathtool", "--totp", "-b", "-N", "@" + std::to_string(t), m[1].str()});
    EXPECT_TRUE(out && out->success());
    return out ? out->out.substr(0, 6) : "";
  }

  FakeSetupHost host_;
  PendingSetup pending_;
  base::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123))};
};

TEST_F(SetupHandlers, EnrolmentStoresTheSealedRecordThatConnectionsLoad) {
  EXPECT_FALSE(has_valid_2fa(host_));
  const auto uri = generate2fa(host_, pending_, clock_);
  EXPECT_TRUE(
      std::regex_match(uri, std::regex("otpauth://totp/Quorvane%20Connection:123456789"
                                       "\\?secret=[A-Z2-7]{32}&issuer=Quorvane%20Connection")))
      << uri;
  EXPECT_GT(generate_2fa_img_src(uri).size(), kPngDataUriPrefix.size());
  EXPECT_EQ(host_.writes, 0);

  EXPECT_FALSE(verify2fa(host_, pending_, " " + app_code(uri), clock_));
  EXPECT_FALSE(verify2fa(host_, pending_, app_code(uri, 2), clock_));
  EXPECT_EQ(host_.writes, 0);
  ASSERT_TRUE(verify2fa(host_, pending_, app_code(uri), clock_));
  EXPECT_EQ(host_.writes, 1);
  EXPECT_EQ(host_.refreshes, 1);

  const auto& text = host_.service_options.at("2fa");
  auto record = parse_totp_info(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "123456789");
  EXPECT_EQ(record->digits, 6u);
  EXPECT_EQ(record->created_at, 1767225600123);
  EXPECT_TRUE(vqz_common::config::looks_encrypted(
      std::string(record->secret.begin(), record->secret.end())));
  EXPECT_TRUE(text.starts_with(R"({"name":"123456789","secret":[48,48,)")) << text;
  EXPECT_TRUE(has_valid_2fa(host_));

  // A connection reading the option checks the app's next code against it.
  auto generator = load_2fa_secret(text);
  ASSERT_TRUE(generator && generator->usable());
  EXPECT_EQ(base32_encode(generator->secret),
            std::regex_replace(uri, std::regex(".*secret=|&.*"), ""));
  TotpReplayGuard guard;
  EXPECT_TRUE(*check_totp_code(*generator, app_code(uri, 1), clock_, guard));

  // The pending set-up stays: a later code stores the same record again.
  EXPECT_TRUE(verify2fa(host_, pending_, app_code(uri, 1), clock_));
  EXPECT_EQ(host_.service_options.at("2fa").substr(0, 40), text.substr(0, 40));
  EXPECT_EQ(host_.writes, 2);

  // Removal, as the menu does it.
  host_.set_option_via_service("2fa", "");
  host_.refresh_cached_options();
  EXPECT_FALSE(has_valid_2fa(host_));
}

TEST_F(SetupHandlers, OnlyTheLatestPendingSetUpVerifies) {
  EXPECT_FALSE(verify2fa(host_, pending_, "123456", clock_)) << "nothing pending";
  const auto first = generate2fa(host_, pending_, clock_);
  const auto second = generate2fa(host_, pending_, clock_);
  ASSERT_NE(first, second);
  EXPECT_FALSE(verify2fa(host_, pending_, app_code(first), clock_));
  EXPECT_EQ(host_.writes, 0);
  EXPECT_TRUE(verify2fa(host_, pending_, app_code(second), clock_));

  // A name with ":" cannot make a generator: "" and the pending set-up is kept.
  host_.id = "12:34";
  EXPECT_EQ(generate2fa(host_, pending_, clock_), "");
  EXPECT_TRUE(verify2fa(host_, pending_, app_code(second, 1), clock_));
}

TEST_F(SetupHandlers, AClockBeforeTheEpochStoresNothing) {
  base::FakeClock before(std::chrono::system_clock::time_point(std::chrono::seconds(-100)));
  const auto uri = generate2fa(host_, pending_, before);
  ASSERT_FALSE(uri.empty());
  EXPECT_FALSE(verify2fa(host_, pending_, "000000", before));
  EXPECT_EQ(host_.writes, 0);
}

TEST_F(SetupHandlers, UnusableCachedRecordsReadAsNoSecondFactor) {
  std::string s = "12345678901234567890";
  host_.cache["2fa"] = *serialize_totp_info({"1", ByteVector(s.begin(), s.end()), 6, 0});
  EXPECT_FALSE(has_valid_2fa(host_));
  host_.cache["2fa"] = "{";
  EXPECT_FALSE(has_valid_2fa(host_));
}

TEST(SmallHandlers, RelayMarkerAndDeviceInfo) {
  struct Relay {
    std::string in, out;
  } relays[] = {{"123456789\\r", "123456789"},
                {"123456789/r", "123456789"},
                {"123456789r", "123456789r"},
                {"\\r", ""},
                {"/r", ""},
                {"r", "r"},
                {"12\\r\\r", "12\\r"},
                {"", ""}};
  for (const auto& r : relays) EXPECT_EQ(handle_relay_id(r.in), r.out) << r.in;

  struct Info {
    std::optional<std::string> host;
    std::string name;
  } infos[] = {{"My-Host.LAN", "my-host.lan"},
               {"\xc3\x89TAGE-\xc3\x89", "\xc3\x89tage-\xc3\x89"},
               {std::nullopt, "localhost"},
               {"", "localhost"},
               {"bad\xff", "localhost"},
               {std::string(255, 'A'), std::string(255, 'a')},
               {std::string(256, 'a'), "localhost"},
               {"quote\"back\\slash", "quote\"back\\slash"}};
  for (const auto& i : infos) {
    auto text = login_device_info_for(i.host);
    auto j = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(j.dump(), text);
    EXPECT_EQ(text.substr(0, 32), R"({"os":"linux","type":"client","n)");
    EXPECT_EQ(j["name"], i.name) << text;
  }
  EXPECT_TRUE(nlohmann::json::parse(get_login_device_info()).contains("name"));
}

}  // namespace
}  // namespace libquorvane::auth_2fa
