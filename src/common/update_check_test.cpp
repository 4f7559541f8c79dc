// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/common/update_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "libs/base/build_info.h"
#include "libs/vqz_common/config/config_util.h"
#include "src/common/api_request_test_support.h"

namespace libquorvane::common {
namespace {

using testing::ApiRoadFixture;
using testing::run_async;
namespace cfg = vqz_common::config;

constexpr const char* kRelease = "https://github.com/quorvane/quorvane/releases/tag/";

TEST(ReleaseUrl, Rules) {
  struct Case {
    std::string url;
    std::string error;  // "" when it passes
  };
  const std::string base = kRelease;
  for (const auto& c : std::vector<Case>{
           {base + "1.5.2", ""},
           {base + "v1.5.2/", ""},
           {"HTTPS://GITHUB.COM/quorvane/quorvane/releases/tag/1.5.2", ""},
           {"http://github.com/quorvane/quorvane/releases/tag/1.5.2",
            "Update URL is not a GitHub HTTPS release URL: "},
           {"https://gitlab.com/quorvane/quorvane/releases/tag/1.5.2",
            "Update URL is not a GitHub HTTPS release URL: "},
           {"https://github.com:443/quorvane/quorvane/releases/tag/1.5.2",
            "Update URL must not contain credentials or an explicit port: "},
           {"https://u@github.com/quorvane/quorvane/releases/tag/1.5.2",
            "Update URL must not contain credentials or an explicit port: "},
           {base + "1.5.2?", "Update URL must not contain query or fragment: "},
           {base + "1.5.2#", "Update URL must not contain query or fragment: "},
           {base + "1.5.2/extra", "Update URL is not a Quorvane release tag URL: "},
           {"https://github.com/quorvane/quorvane/releases/download/1.5.2",
            "Update URL is not a Quorvane release tag URL: "},
           {base + "1.5%202", "Update URL has no release id: "},
           {base + "..", "Update URL is not a Quorvane release tag URL: "},
       }) {
    auto v = check_release_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.url << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.url;
      EXPECT_EQ(v.error().message(), c.error + c.url);
    }
  }
  EXPECT_FALSE(check_release_url(""));
}

TEST(ReleaseUrl, VersionRules) {
  for (const char* id : {"1.5", "1.5.2-beta", "1.5.70000", "V1.5.2", "1.5.", "1..5", "vv1.5.2"}) {
    auto v = check_release_url(std::string(kRelease) + id);
    ASSERT_FALSE(v) << id;
    EXPECT_EQ(v.error().message(),
              std::string("Release id is not a stable display version: ") + id);
  }
  auto zero = check_release_url(std::string(kRelease) + "0.0.0");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "Release id has invalid display version: 0.0.0");
}

TEST(DisplayVersion, OrdersEveryVersionText) {
  auto v = [](const char* t) { return *parse_display_version(t); };
  EXPECT_LT(v("1.5.99"), v("1.5.100"));
  EXPECT_LT(v("1.5.100"), v("1.6.0"));
  EXPECT_LT(v("1.4.1000"), v("1.5.1"));
  EXPECT_LT(v("1.5.1"), v("1.5.2"));
  EXPECT_EQ(v("1.5.1"), v("1.5.01"));
  // The packed number would rank these wrongly: 1.5.100 equals 1.6.0 there, and 1.4.1000 passes
  // 1.5.1.
  EXPECT_EQ(vqz_common::config::version_number("1.5.100"),
            vqz_common::config::version_number("1.6.0"));
}

TEST(VersionCheckMessages, RequestAndResponse) {
  EXPECT_EQ(
      version_check_request_body({"debian", "12"}, {1, 255}),
      R"({"os":"debian","os_version":"12","arch":"x86_64","device_id":[1,255],"typ":"quorvane-client"})");
  EXPECT_EQ(*parse_version_check_response(R"({"url":"u","other":1})"), "u");
  EXPECT_EQ(*parse_version_check_response(R"(["u"])"), "u");
  EXPECT_EQ(*parse_version_check_response(R"({} )"), "");
  EXPECT_FALSE(parse_version_check_response(R"({"url":"a","url":"b"})"));
  EXPECT_FALSE(parse_version_check_response(R"({"url":"a"} x)"));
  EXPECT_FALSE(parse_version_check_response(R"({"url":1})"));
  EXPECT_FALSE(parse_version_check_response(R"(["a","b"])"));
}

TEST(VersionCheckMessages, OsIdentity) {
  test_support::TempDir dir;
  auto os = dir.path() / "os-release";
  auto lsb = dir.path() / "lsb-release";
  EXPECT_EQ(read_os_identity(os, lsb).os, "linux");
  ASSERT_TRUE(base::write_file_atomic(lsb, "DISTRIB_RELEASE=22.04\n"));
  ASSERT_TRUE(base::write_file_atomic(os, "NAME=\"Debian\"\nID=\"debian\"\n"));
  auto id = read_os_identity(os, lsb);
  EXPECT_EQ(id.os, "debian");
  EXPECT_EQ(id.os_version, "22.04");
  ASSERT_TRUE(base::write_file_atomic(os, "ID=debian\nVERSION_ID=\"12\"\n"));
  EXPECT_EQ(read_os_identity(os, lsb).os_version, "12");
}

class UpdateCheckTest : public ApiRoadFixture {
 protected:
  testing::TestRendezvousProcess& serve(std::vector<std::string> args) {
    auto tls = tls_args();
    args.insert(args.end(), tls.begin(), tls.end());
    auto& server = start_server(args);
    endpoints_.version_check = https_base() + "/version/latest";
    return server;
  }
  // The check against the test server.
  base::Result<void> check() { return run_async(check_software_update(endpoints_, tls_memory_)); }

  UpdateCheckEndpoints endpoints_;
};

TEST_F(UpdateCheckTest, NewerReleaseFromASelfSignedServerIsStored) {
  const std::string release = std::string(kRelease) + "v1.5.100/";
  auto& server = serve({"--http-release-url=" + release});
  trust_server_for_native_only();
  auto result = check();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(software_update_url(), release);
  // The default stack failed verification, OpenSSL passed, and is remembered for the endpoint.
  EXPECT_EQ(server.count_events("http-tls-failed", std::chrono::milliseconds(200)), 1u);
  EXPECT_EQ(tls_memory_.tls_type(endpoints_.version_check),
            vqz_common::transport::TlsType::kNativeTls);
  auto event = server.wait_event("http tls POST /version/latest");
  ASSERT_TRUE(event);
  auto sent = nlohmann::json::parse(event->substr(event->find("body=") + 5));
  EXPECT_EQ(sent["typ"], "quorvane-client");
  EXPECT_EQ(sent["arch"], "x86_64");
  EXPECT_TRUE(sent["device_id"].is_array());
}

TEST_F(UpdateCheckTest, OlderOrEqualReleaseAndFailuresEmptyTheUrl) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for success
  };
  const std::string base = kRelease;
  for (const auto& c :
       std::vector<Case>{{{"--http-release-url=" + base + "1.5.1"}, ""},
                         {{"--http-release-url=" + base + "1.4.1000"}, ""},
                         {{"--http-release-url=" + base + "1.5.2", "--http-version-status=404"},
                          "Software update check failed with HTTP status: 404 Not Found"},
                         {{}, "relative URL without a base"},
                         {{"--http-release-url=" + base + "1.5"},
                          "Release id is not a stable display version: 1.5"}}) {
    // A newer release stored first must not survive any of these answers.
    serve({"--http-release-url=" + base + "1.5.2"});
    trust_server_for_native_only();
    ASSERT_TRUE(check());
    ASSERT_NE(software_update_url(), "");
    serve(c.args);
    trust_server_for_native_only();
    auto result = check();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(software_update_url(), "");
  }
}

TEST_F(UpdateCheckTest, UntrustedServerFailsAfterOneRetry) {
  auto& server = serve({"--http-release-url=" + std::string(kRelease) + "1.5.2"});
  trust_nothing();
  auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(server.count_events("http-tls-failed", std::chrono::milliseconds(200)), 2u);
  EXPECT_EQ(software_update_url(), "");
}

TEST_F(UpdateCheckTest, WantedOnlyForTheStockNameAndWhenNotSwitchedOff) {
  EXPECT_TRUE(software_update_check_wanted());
  cfg::override_local_settings().insert("enable-check-update", "N");
  EXPECT_FALSE(software_update_check_wanted());
  cfg::override_local_settings().clear();
  vqz_common::config::set_app_name("Other");
  EXPECT_FALSE(software_update_check_wanted());
}

}  // namespace
}  // namespace libquorvane::common
