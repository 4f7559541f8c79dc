#pragma once

// What the program knows about its TLS peers: per host, which TLS set-up last worked and whether
// the certificate had to be accepted without verification, and the client settings both TLS
// set-ups start from. Both set-ups run on OpenSSL: the built-in one
// loads the system's root certificates itself and fails without any; the native one takes
// OpenSSL's own defaults.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/any_stream.h"

namespace vqz_common::transport {

namespace asio = boost::asio;
using transport::AnyStream;

enum class TlsType : std::uint8_t { kPlain = 0, kNativeTls = 1, kBuiltinTls = 2 };

// "Plain", "NativeTls", "BuiltinTls".
std::string_view tls_type_name(TlsType type);

// The URL's authority without user information, as written: wss://u@Srv1:443/ws/id gives Srv1:443.
std::string_view tls_host_key(std::string_view url);
// "ws://" and "http://" URLs are never recorded nor looked up.
bool is_plain_url(std::string_view url);

// What the program learned about its TLS peers, per host: which TLS set-up last worked and
// whether its certificate had to be accepted without verification. One lives as long as the
// program; the composition root builds it and hands it to everything that connects over TLS.
class TlsMemory {
 public:
  void record(std::string_view url, TlsType type, bool accepted_invalid_certs);
  // kPlain for a plain URL; else the recorded kind of its host, or none.
  std::optional<TlsType> tls_type(std::string_view url) const;
  // false unless "allow-insecure-tls-fallback" is "Y" (and for plain URLs); else the recorded
  // flag, or none when the policy is not decided yet.
  std::optional<bool> accept_invalid_certs(std::string_view url) const;
  void clear();

 private:
  mutable std::shared_mutex type_mutex_;
  std::map<std::string, TlsType, std::less<>> types_;
  mutable std::shared_mutex accept_mutex_;
  std::map<std::string, bool, std::less<>> accept_;
};

// Client settings for one kind of TLS connection.
struct TlsClientConfig {
  std::shared_ptr<asio::ssl::context> context;
  bool verify = true;
  TlsType kind = TlsType::kBuiltinTls;
};

// Built-in set-up verifying against the system's root certificates; fails when none load.
base::Result<TlsClientConfig> verified_tls_config();
// Built-in set-up that accepts every certificate and name (the "NoVerifier" policy).
TlsClientConfig unverified_tls_config();
// The OpenSSL connector: its defaults, verification off when accept_invalid_certs.
base::Result<TlsClientConfig> native_tls_config(bool accept_invalid_certs);
// What a TLS user falls back to when the built-in settings cannot be built: OpenSSL's defaults,
// still verifying certificates and names.
base::Result<TlsClientConfig> default_tls_config();

struct TlsConnection {
  AnyStream stream;
  // Whether the peer's certificate and name verified, also when verification was not enforced.
  bool peer_verified = false;
};

// Client handshake over `stream` with server name indication and a name check for `server_name`
// (an IP literal is checked as an address and sent without SNI).
asio::awaitable<base::Result<TlsConnection>> tls_client_handshake(AnyStream stream,
                                                                  const TlsClientConfig& config,
                                                                  std::string server_name);

}  // namespace vqz_common::transport
