#pragma once

// Certificates made by the test itself: a self-signed certificate for loopback names, written
// where a TLS server of the test and (as a root) a client can load it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport::testing {

// A configuration fixture with a TLS memory of its own (what each address was found to speak),
// empty at the start of each test.
class TlsRecordsFixture : public config::testing::ConfigFixture {
 protected:
  TlsMemory tls_memory_;
};

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate valid for a day, naming "localhost" and 127.0.0.1.
inline TestCertificate make_self_signed_certificate(const std::string& common_name = "localhost") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());

  auto to_string = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  TestCertificate out;
  out.cert_pem = to_string([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.key_pem = to_string(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

inline std::shared_ptr<boost::asio::ssl::context> server_context(const TestCertificate& cert) {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(cert.cert_pem));
  ctx->use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

// Points OpenSSL's idea of the system trust store at `pem` (empty: no roots at all) for the
// life of the object.
class TrustStoreOverride {
 public:
  TrustStoreOverride(const std::filesystem::path& dir, const std::string& pem) {
    auto file = dir / "roots.pem";
    (void)base::write_file_atomic(file, pem);
    std::filesystem::create_directories(dir / "certs");
    save("SSL_CERT_FILE", file.string());
    save("SSL_CERT_DIR", (dir / "certs").string());
  }
  ~TrustStoreOverride() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vqz_common::transport::testing
