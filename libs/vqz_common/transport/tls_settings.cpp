/*
 * Remembers per host how TLS last went, builds OpenSSL client contexts and runs the client
 * handshake over an already connected stream. The config builders differ in where trust roots come
 * from and whether verification is enforced; each yields a TlsClientConfig whose context, verify
 * flag and kind travel together. The handshake takes that config, sets the name or address check
 * on its own connection, and returns the encrypted stream wrapped again as an AnyStream, with a
 * flag telling whether the peer verified. TlsMemory stands apart from this path: its callers
 * record an outcome and look it up before a later connection.
 */
#include "libs/vqz_common/transport/tls_settings.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/log/log.h"

namespace vqz_common::transport {

namespace {

constexpr const char* kVerifierTarget = "vqz_common::verifier";

// Reports the oldest queued error of this thread, then empties the queue: OpenSSL consults that
// queue when it classifies later results, so leftovers could be blamed on an unrelated call.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

// The stream under OpenSSL's TLS: the byte stream, with the lowest-layer shape asio::ssl expects.
class TlsLowerLayer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = TlsLowerLayer;

  explicit TlsLowerLayer(AnyStream stream) : stream_(std::move(stream)) {}
  // Movable because the finished TLS stream, this layer inside it, is moved into an AnyStream at
  // the end of the handshake.
  TlsLowerLayer(TlsLowerLayer&&) noexcept = default;
  TlsLowerLayer& operator=(TlsLowerLayer&&) noexcept = default;

  // Returns itself, which ends the chain that asio::ssl::stream follows downwards when asked for
  // its lowest layer.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  executor_type get_executor() const { return stream_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }
  void close(boost::system::error_code& ec) {
    stream_.close();
    ec = {};
  }

 private:
  AnyStream stream_;
};

using TlsStream = asio::ssl::stream<TlsLowerLayer>;

// The system trust store as OpenSSL would find it (SSL_CERT_FILE / SSL_CERT_DIR honoured).
std::vector<X509*> load_native_roots(std::vector<std::string>& errors) {
  std::vector<X509*> certs;
  auto load_file = [&](const std::filesystem::path& path, bool report) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      if (report) errors.push_back(fmt::format("could not open {}", path.string()));
      return;
    }
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
    ERR_clear_error();
    std::fclose(f);
  };
  // Only the non-throwing forms of the file-system calls: a trust-store path that cannot be
  // examined (a link loop, a name too long, a folder we may not enter) is a loading error.
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  std::filesystem::path file = file_env ? file_env : X509_get_default_cert_file();
  std::error_code file_ec;
  // A file that is merely absent gives false with no error code, so it is not reported and the
  // directory gets its turn.
  if (std::filesystem::exists(file, file_ec)) {
    load_file(file, true);
  } else if (file_ec) {
    errors.push_back(fmt::format("could not read {}: {}", file.string(), file_ec.message()));
  }
  // The directory is a fallback, scanned only when the file yielded no certificate at all.
  if (certs.empty()) {
    const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
    std::filesystem::path dir = dir_env ? dir_env : X509_get_default_cert_dir();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Unreadable entries are passed over silently, unlike the bundle file above.
      if (it->is_regular_file(type_ec)) load_file(it->path(), false);
    }
    // An unreadable directory is reported only when the environment named it; the default one may
    // simply not exist.
    if (ec && dir_env)
      errors.push_back(fmt::format("could not read {}: {}", dir.string(), ec.message()));
  }
  return certs;
}

std::shared_ptr<asio::ssl::context> new_context(bool builtin) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // The built-in set-up refuses anything below TLS 1.2; the native one keeps whatever minimum
  // OpenSSL is configured with.
  if (builtin) SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace

std::string_view tls_type_name(TlsType type) {
  switch (type) {
    case TlsType::kPlain:
      return "Plain";
    case TlsType::kNativeTls:
      return "NativeTls";
    case TlsType::kBuiltinTls:
      return "BuiltinTls";
  }
  // Reached only by a value outside the enumeration, such as one cast from a stray integer.
  return "Plain";
}

std::string_view tls_host_key(std::string_view url) {
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    url.remove_prefix(scheme_end + 3);
  }
  auto end = url.find_first_of("/?");
  url = url.substr(0, end);
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

bool is_plain_url(std::string_view url) {
  return url.starts_with("ws://") || url.starts_with("http://");
}

// A later record for the same host replaces the earlier one. The two maps are locked one after the
// other, never together, so no lock order has to be kept, but a reader may briefly see the new
// type beside the old flag.
void TlsMemory::record(std::string_view url, TlsType type, bool accepted_invalid_certs) {
  if (is_plain_url(url)) return;
  std::string key(tls_host_key(url));
  {
    std::unique_lock lock(type_mutex_);
    types_[key] = type;
  }
  {
    std::unique_lock lock(accept_mutex_);
    accept_[key] = accepted_invalid_certs;
  }
}

std::optional<TlsType> TlsMemory::tls_type(std::string_view url) const {
  if (is_plain_url(url)) return TlsType::kPlain;
  auto key = tls_host_key(url);
  std::shared_lock lock(type_mutex_);
  // std::less<> on the map allows this lookup by string_view without building a string.
  if (auto it = types_.find(key); it != types_.end()) return it->second;
  return std::nullopt;
}

std::optional<bool> TlsMemory::accept_invalid_certs(std::string_view url) const {
  // The option is asked first, so a recorded true has no effect while the option is off.
  if (config::get_option("allow-insecure-tls-fallback") != "Y") return false;
  if (is_plain_url(url)) return false;
  auto key = tls_host_key(url);
  std::shared_lock lock(accept_mutex_);
  if (auto it = accept_.find(key); it != accept_.end()) return it->second;
  return std::nullopt;
}

void TlsMemory::clear() {
  {
    std::unique_lock lock(type_mutex_);
    types_.clear();
  }
  {
    std::unique_lock lock(accept_mutex_);
    accept_.clear();
  }
}

base::Result<TlsClientConfig> verified_tls_config() {
  try {
    auto ctx = new_context(true);
    std::vector<std::string> errors;
    auto certs = load_native_roots(errors);
    // Loading errors are only logged; the set-up fails solely when not one root reaches the store.
    if (!errors.empty()) {
      std::string joined;
      for (const auto& e : errors) joined += (joined.empty() ? "" : ", ") + e;
      LOG_WARN(kVerifierTarget, "native root CA certificate loading errors: [{}]", joined);
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
    std::size_t added = 0;
    for (X509* cert : certs) {
      // The store takes its own reference, so ours is released whether or not the certificate was
      // added.
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) return base::make_error("no root certificates could be loaded");
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return TlsClientConfig{std::move(ctx), true, TlsType::kBuiltinTls};
  } catch (const boost::system::system_error& e) {
    return base::make_error(e.what());
  }
}

TlsClientConfig unverified_tls_config() {
  auto ctx = new_context(true);
  // Roots still load so that a certificate that does verify is known to (see peer_verified).
  boost::system::error_code ec;
  // The error code form keeps a failure to find roots from throwing: connections still work,
  // though their certificates may then not count as verified.
  ctx->set_default_verify_paths(ec);
  ctx->set_verify_mode(asio::ssl::verify_none);
  return TlsClientConfig{std::move(ctx), false, TlsType::kBuiltinTls};
}

base::Result<TlsClientConfig> native_tls_config(bool accept_invalid_certs) {
  try {
    auto ctx = new_context(false);
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(accept_invalid_certs ? asio::ssl::verify_none : asio::ssl::verify_peer);
    return TlsClientConfig{std::move(ctx), !accept_invalid_certs, TlsType::kNativeTls};
  } catch (const boost::system::system_error& e) {
    return base::make_error(e.what());
  }
}

base::Result<TlsClientConfig> default_tls_config() {
  auto config = native_tls_config(false);
  // Only the label changes: the context is still the native one, with peer verification on. A
  // failure is passed through as it is.
  if (config) config->kind = TlsType::kBuiltinTls;
  return config;
}

asio::awaitable<base::Result<TlsConnection>> tls_client_handshake(AnyStream stream,
                                                                  const TlsClientConfig& config,
                                                                  std::string server_name) {
  auto stream_ptr = std::make_unique<TlsStream>(TlsLowerLayer(std::move(stream)), *config.context);
  SSL* ssl = stream_ptr->native_handle();
  boost::system::error_code ec;
  (void)asio::ip::make_address(server_name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
      co_return base::make_error(fmt::format("invalid TLS server name: {}", openssl_error_text()));
    }
    // A wildcard must fill a whole label: *.example.com can match, w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, server_name.c_str());
  }
  // Set per connection, so the config's flag decides whatever mode the shared context carries.
  // With SSL_VERIFY_NONE the chain and name are still checked and the result kept, but a mismatch
  // does not end the handshake.
  SSL_set_verify(ssl, config.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  auto [hs_ec] = co_await stream_ptr->async_handshake(asio::ssl::stream_base::client,
                                                      asio::as_tuple(asio::use_awaitable));
  if (hs_ec) {
    std::string text = hs_ec.message();
    if (config.verify) {
      long result = SSL_get_verify_result(ssl);
      // A handshake that failed for another reason, such as a reset connection, can still show
      // X509_V_OK and then keeps its plain message.
      if (result != X509_V_OK) {
        text = fmt::format("{}: {}", text, X509_verify_cert_error_string(result));
      }
    }
    co_return base::make_error(text, base::ErrorKind::kIo);
  }
  // X509_V_OK is also the result when the peer sent no certificate, so its presence is tested as
  // well. The get0 call lends the pointer, leaving nothing to free.
  bool verified = SSL_get_verify_result(ssl) == X509_V_OK && SSL_get0_peer_certificate(ssl);
  co_return TlsConnection{AnyStream(std::move(*stream_ptr)), verified};
}

}  // namespace vqz_common::transport
