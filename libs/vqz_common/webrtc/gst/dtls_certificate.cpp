#include "libs/vqz_common/webrtc/gst/dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "libs/base/hex_text.h"

namespace vqz_common::webrtc {

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeX509 {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FreeBio {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, size > 0 ? static_cast<std::size_t>(size) : 0);
}

const EVP_MD* digest_named(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "sha-1") return EVP_sha1();
  if (lower == "sha-224") return EVP_sha224();
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

base::Result<DtlsCertificate> generate_dtls_certificate() {
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_EC_gen("P-256"));
  if (!key) return base::make_error("failed to generate the DTLS key");
  std::unique_ptr<X509, FreeX509> cert(X509_new());
  if (!cert) return base::make_error("failed to create the DTLS certificate");
  std::uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::make_error("no random serial");
  serial[0] &= 0x7f;
  std::uint64_t serial_value = 0;
  for (auto byte : serial) serial_value = (serial_value << 8) | byte;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_value);
  // A day back, so a peer whose clock runs behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return base::make_error("failed to sign the DTLS certificate");
  }

  std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::make_error("failed to write the DTLS certificate");
  }
  DtlsCertificate out;
  out.pem = bio_text(bio.get());
  int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return base::make_error("failed to encode the DTLS certificate");
  out.der.resize(static_cast<std::size_t>(size));
  unsigned char* write = out.der.data();
  i2d_X509(cert.get(), &write);
  auto fingerprint = certificate_fingerprint(out.der, "sha-256");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  out.fingerprint = std::move(*fingerprint);
  return out;
}

base::Result<std::vector<std::uint8_t>> certificate_der_from_pem(std::string_view pem) {
  std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::make_error("failed to read the certificate");
  std::unique_ptr<X509, FreeX509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::make_error("no certificate in the PEM text");
  int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return base::make_error("failed to encode the certificate");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* write = der.data();
  i2d_X509(cert.get(), &write);
  return der;
}

base::Result<std::string> certificate_fingerprint(std::span<const std::uint8_t> der,
                                                  std::string_view hash_name) {
  const EVP_MD* digest = digest_named(hash_name);
  if (digest == nullptr) {
    return base::make_error("unsupported fingerprint hash: " + std::string(hash_name));
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(der.data(), der.size(), hash, &size, digest, nullptr) != 1) {
    return base::make_error("failed to hash the certificate");
  }
  return base::hex_groups(std::span<const std::uint8_t>(hash, size), 2, ":", base::HexCase::kUpper);
}

bool fingerprints_equal(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace vqz_common::webrtc
