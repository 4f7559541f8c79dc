#pragma once

// What the API road's tests share: a fresh configuration, the test ID server with its HTTP
// endpoints, options pointing at it, and certificates made by the test itself.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/clock.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "libs/vqz_common/transport/tls_test_support.h"
#include "src/common/api_request_log.h"
#include "src/common/rendezvous_link_test_support.h"
#include "tests/support/temp_home.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::common {

// Fresh API-road log gates on `clock` (defined beside the gates).
void reset_api_log_gates_for_test(const base::Clock& clock = base::system_clock());

}  // namespace libquorvane::common

namespace libquorvane::common::testing {

namespace cfg = vqz_common::config;
using libquorvane::testing::LogCapture;
using libquorvane::testing::run_async;
using test_rendezvous::TestRendezvousProcess;

class ApiRoadFixture : public cfg::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    locate_test_rendezvous();
    reset_api_log_gates_for_test();
    LogCapture::get().take();
  }
  void TearDown() override {
    reset_api_log_gates_for_test();
    ConfigFixture::TearDown();
  }

  // What the requests of one test learn about TLS peers, empty at its start.
  vqz_common::transport::TlsMemory tls_memory_;
  // What their tunnels' keyed links work on.
  vqz_common::transport::StreamThreads* threads_ = &vqz_common::transport::test_stream_threads();

  // The test ID server sits in the build tree beside the folder of this test program, which is
  // where it is looked for unless the environment names it.
  static void locate_test_rendezvous() {
    if (std::getenv("PELVANTOR_TEST_RENDEZVOUS") || std::getenv("PELVANTOR_BINARY_DIR")) return;
    auto exe = base::platform::own_executable();
    if (!exe) return;
    std::error_code ec;
    auto candidate =
        exe->parent_path().parent_path() / "tools" / "test-rendezvous" / "test-rendezvous";
    if (std::filesystem::exists(candidate, ec)) {
      ::setenv("PELVANTOR_TEST_RENDEZVOUS", candidate.c_str(), 1);
    }
  }

  // Starts the test ID server and points "custom-rendezvous-server", "key" and "api-server" at
  // it (the API on its plain HTTP port).
  TestRendezvousProcess& start_server(std::vector<std::string> args = {}) {
    auto server = TestRendezvousProcess::start(std::move(args));
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    if (server) server_ = std::move(*server);
    option("custom-rendezvous-server", server_.address("rendezvous"));
    option("key", server_.key());
    option("api-server", api_base());
    return server_;
  }

  std::string api_base() const { return "http://" + server_.address("http"); }
  std::string https_base() const {
    return "https://127.0.0.1:" + std::to_string(server_.port("https"));
  }

  static void option(const std::string& key, const std::string& value) {
    cfg::override_settings().insert(key, value);
  }

  // A certificate for 127.0.0.1 and localhost written as files the server reads; "--http-tls-*"
  // arguments for it.
  std::vector<std::string> tls_args() {
    cert_ = vqz_common::transport::testing::make_self_signed_certificate();
    auto dir = home_.root() / "server-tls";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(base::write_file_atomic(dir / "cert.pem", cert_.cert_pem));
    EXPECT_TRUE(base::write_file_atomic(dir / "key.pem", cert_.key_pem));
    return {"--http-tls-cert=" + (dir / "cert.pem").string(),
            "--http-tls-key=" + (dir / "key.pem").string()};
  }

  // Trust store in which the system-roots set-up finds only an unrelated certificate while
  // OpenSSL's own look-up also finds the server's certificate by its hashed name: the first TLS
  // kind fails verification and the second passes.
  void trust_server_for_native_only() {
    auto other = vqz_common::transport::testing::make_self_signed_certificate("unrelated");
    auto dir = home_.root() / "trust";
    trust_.emplace(dir, other.cert_pem);
    BIO* bio = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(x));
    X509_free(x);
    BIO_free(bio);
    EXPECT_TRUE(base::write_file_atomic(dir / "certs" / name, cert_.cert_pem));
  }
  // No root at all matches the server.
  void trust_nothing() {
    auto other = vqz_common::transport::testing::make_self_signed_certificate("unrelated");
    trust_.emplace(home_.root() / "trust", other.cert_pem);
  }

  TestRendezvousProcess server_;
  vqz_common::transport::testing::TestCertificate cert_;
  std::optional<vqz_common::transport::testing::TrustStoreOverride> trust_;
};

}  // namespace libquorvane::common::testing
