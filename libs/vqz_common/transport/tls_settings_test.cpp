#include "libs/vqz_common/transport/tls_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/tls_test_support.h"

namespace vqz_common::transport {
namespace {

class TlsRecords : public testing::TlsRecordsFixture {};

TEST(TlsHostKey, AuthorityWithoutUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://user@Srv1:443/ws/id", "Srv1:443"}, {"srv1:443/path", "srv1:443"},
      {"https://user@srv1/x?y", "srv1"},         {"wss://srv1?q", "srv1"},
      {"https://[::1]:8443/", "[::1]:8443"},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(tls_host_key(url), key) << url;
  EXPECT_EQ(tls_type_name(TlsType::kNativeTls), "NativeTls");
}

TEST_F(TlsRecords, RecordsPerExactHostKey) {
  EXPECT_EQ(tls_memory_.tls_type("ws://srv1:21118"), TlsType::kPlain);
  EXPECT_EQ(tls_memory_.tls_type("wss://srv1/ws/id"), std::nullopt);
  tls_memory_.record("wss://Srv1/ws/id", TlsType::kNativeTls, true);
  tls_memory_.record("http://srv1", TlsType::kNativeTls, true);  // plain URLs are never recorded
  EXPECT_EQ(tls_memory_.tls_type("wss://Srv1/other"), TlsType::kNativeTls);
  EXPECT_EQ(tls_memory_.tls_type("wss://srv1/ws/id"), std::nullopt);
  EXPECT_EQ(tls_memory_.tls_type("wss://Srv1:443/ws/id"), std::nullopt);

  // Without the option every policy is "verify", whatever is recorded.
  EXPECT_EQ(tls_memory_.accept_invalid_certs("wss://Srv1/x"), false);
  config::set_option("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(tls_memory_.accept_invalid_certs("wss://Srv1/x"), true);
  EXPECT_EQ(tls_memory_.accept_invalid_certs("wss://srv2/x"), std::nullopt);
  EXPECT_EQ(tls_memory_.accept_invalid_certs("ws://Srv1/x"), false);
  tls_memory_.clear();
  EXPECT_EQ(tls_memory_.tls_type("wss://Srv1/other"), std::nullopt);
  EXPECT_EQ(tls_memory_.accept_invalid_certs("wss://Srv1/x"), std::nullopt);
}

TEST(TlsConfigs, VerifiedNeedsRootsUnverifiedNever) {
  test_support::TempDir dir;
  {
    testing::TrustStoreOverride none(dir.path(), "");
    auto verified = verified_tls_config();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "no root certificates could be loaded");
    EXPECT_FALSE(unverified_tls_config().verify);
    auto fallback = default_tls_config();
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->verify);
  }
  {
    testing::TrustStoreOverride one(dir.path() / "one",
                                    testing::make_self_signed_certificate().cert_pem);
    auto verified = verified_tls_config();
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_TRUE(verified->verify);
  }
}

// A trust-store file that cannot even be looked at (here a link to itself, as a broken system
// set-up may leave it) is one of the loading errors: warned about, and the directory still serves.
TEST(TlsConfigs, CertificateFileThatCannotBeExaminedIsWarnedAboutAndTheDirectoryServes) {
  test_support::TempDir dir;
  testing::TrustStoreOverride store(dir.path(), "");
  const auto loop = dir.path() / "loop.pem";
  std::filesystem::create_symlink(loop, loop);
  ::setenv("SSL_CERT_FILE", loop.c_str(), 1);
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "certs" / "root.pem",
                                      testing::make_self_signed_certificate().cert_pem));
  auto& capture = log::LogCapture::get();
  capture.take();

  base::Result<TlsClientConfig> verified = base::make_error("not built");
  ASSERT_NO_THROW(verified = verified_tls_config());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_TRUE(verified->verify);
  const auto records = capture.take();
  EXPECT_EQ(log::LogCapture::count(records, "native root CA certificate loading errors"), 1u);
  EXPECT_EQ(log::LogCapture::count(records, loop.string()), 1u);
}

}  // namespace
}  // namespace vqz_common::transport
