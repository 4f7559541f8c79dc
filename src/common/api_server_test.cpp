#include "src/common/api_server.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"

namespace libquorvane::common {
namespace {

namespace cfg = vqz_common::config;

class ApiServerTest : public cfg::testing::ConfigFixture {
 protected:
  static constexpr ApiServerPlace kPlace{nullptr, "https://apis.example.org", "example.org"};
};

TEST_F(ApiServerTest, AddressFromOptions) {
  struct Case {
    const char* api;
    const char* custom;
    const char* https_21114;
    const char* expected;
  };
  for (auto c : std::vector<Case>{
           {"https://host:21114/", "", "", "https://host"},
           {"https://host:21114/", "", "Y", "https://host:21114"},
           {"https://host:21114:21114", "", "", "https://host"},
           {"http://host:21114", "", "", "http://host:21114"},
           {"https://api.x/", "", "", "https://api.x"},
           {"https://api.x//", "", "", "https://api.x/"},
           {"", "host:21116", "", "http://host:21114"},
           {"", "host", "", "http://host:21114"},
           {"", "host:0", "", "http://host:0:21114"},
           {"", "fe80::1", "", "http://[fe80::1]:21114"},
           {"", "[fe80::1]:21116", "", "http://[fe80::1]:21114"},
           {"", "[fe80::1]", "", "http://[fe80::1]:21114"},
           {"", "", "", "https://apis.example.org"},
       }) {
    cfg::builtin_settings().clear();
    if (*c.https_21114) cfg::builtin_settings().insert("allow-https-21114", c.https_21114);
    EXPECT_EQ(api_server_address(c.api, c.custom, kPlace.default_api), c.expected)
        << c.api << " | " << c.custom;
  }
}

TEST_F(ApiServerTest, LongIpv6ServerText) {
  std::string groups;
  for (int i = 0; i < 100000; ++i) groups += "a:";
  EXPECT_EQ(api_server_address("", groups + "b", kPlace.default_api),
            "http://[" + groups + "b]:21114");
}

TEST_F(ApiServerTest, UnregistrableDeviceHasNoApiServer) {
  cfg::builtin_settings().insert("register-device", "N");
  EXPECT_EQ(api_server_address("https://host", "rs"), "");
  EXPECT_FALSE(is_api_server_url("https://host/api/heartbeat", kPlace));
}

TEST_F(ApiServerTest, PublicServers) {
  EXPECT_TRUE(is_public_server_url("https://example.org/x", kPlace.public_domain));
  EXPECT_TRUE(is_public_server_url("https://API.Example.org./x", kPlace.public_domain));
  EXPECT_TRUE(is_public_server_url("rs.example.org:21116", kPlace.public_domain));
  EXPECT_FALSE(is_public_server_url("https://badexample.org", kPlace.public_domain));
  EXPECT_FALSE(is_public_server_url("https://example.org.evil.net", kPlace.public_domain));
  EXPECT_FALSE(is_public_server_url("", kPlace.public_domain));
}

TEST_F(ApiServerTest, ApiServerUrlComparesHostsOnly) {
  cfg::override_settings().insert("custom-rendezvous-server", "host");
  EXPECT_TRUE(is_api_server_url("https://HOST/api/heartbeat", kPlace));
  EXPECT_TRUE(is_api_server_url("http://host:1/other", kPlace));
  EXPECT_FALSE(is_api_server_url("https://other/api/heartbeat", kPlace));
  EXPECT_FALSE(is_api_server_url("not a url", kPlace));
  // A public family server never counts, so requests to it are never tunnelled.
  cfg::override_settings().insert("api-server", "https://apis.example.org");
  EXPECT_FALSE(is_api_server_url("https://apis.example.org/api/heartbeat", kPlace));
}

TEST_F(ApiServerTest, OptionReaderCanBeReplaced) {
  ApiServerPlace cached = kPlace;
  cached.option = [](std::string_view key) -> std::string {
    return key == "api-server" ? "http://cached:21114" : "";
  };
  EXPECT_TRUE(is_api_server_url("http://cached/api/x", cached));
  EXPECT_FALSE(is_api_server_url("http://host/api/x", cached));
}

}  // namespace
}  // namespace libquorvane::common
