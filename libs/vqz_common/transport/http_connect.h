#pragma once

// The CONNECT exchange with an HTTP proxy, and the same inside TLS for an HTTPS proxy. The request
// and response-head handling is pure; the exchanges run them over a byte stream.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/vqz_common/transport/any_stream.h"
#include "libs/vqz_common/transport/proxy_description.h"
#include "libs/vqz_common/transport/proxy_error.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport {

using transport::AnyStream;

inline constexpr std::size_t kMaxResponseHeadLength = 4096;
inline constexpr std::size_t kMaxResponseHeaders = 16;
inline constexpr std::size_t kProxyBufferSize = 8192;

// "CONNECT host:port HTTP/1.1", "Host: host:port", the Basic Proxy-Authorization line when there
// are credentials, and the blank line. Nothing else.
std::string build_connect_request(const ProxyTarget& target,
                                  const std::optional<Credentials>& credentials);

// A target goes into the request line and the Host line as it is: a host with a line break, or any
// other control byte, a space or DEL, could add headers or a whole second request carrying the
// user's credentials. Such a target is a TargetParseError ("invalid address format").
ProxyResult<void> check_connect_target(const ProxyTarget& target);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

struct ResponseHead {
  std::optional<std::uint16_t> code;
  bool complete = false;
};

// An HTTP/1.x response head with room for `max_headers` header lines. An incomplete head is no
// error; the code is there once the status line has been read.
std::expected<ResponseHead, HttpParseErrorKind> parse_response_head(
    std::string_view head, std::size_t max_headers = kMaxResponseHeaders);

// The verdict on a complete head: only status 200 opens the tunnel.
ProxyResult<void> check_connect_response(std::string_view head);

// Collects the response head line by line from whatever arrives, taking no byte past its end.
// Bounded as a whole and, through that, per line: a proxy that never sends a line feed cannot
// make it grow past the limit.
class ResponseHeadReader {
 public:
  enum class State { kNeedMore, kComplete };

  // Takes bytes from the front of `bytes` (`consumed` tells how many) until the head is complete.
  ProxyResult<State> feed(std::span<const std::uint8_t> bytes, std::size_t& consumed);
  // The stream ended before the head did.
  ProxyError end_of_stream() const;

  const std::string& head() const { return text_; }

 private:
  std::string text_;
  std::size_t line_start_ = 0;
};

// The CONNECT exchange over `stream`; on status 200 the stream, with any bytes that followed the
// head still to be read from it. A target that check_connect_target() refuses sends nothing.
// `send_credentials` false leaves the description's credentials out of the request. Sets no time
// limit itself.
asio::awaitable<ProxyResult<AnyStream>> http_connect(AnyStream stream,
                                                     const ProxyDescription& description,
                                                     const ProxyTarget& target,
                                                     bool send_credentials = true);

// TLS to the proxy through the OpenSSL connector, then the CONNECT exchange; records the result
// under `host_key` in `memory` on success. Bounded by the description's time-out.
asio::awaitable<base::Result<AnyStream>> https_connect_native(
    AnyStream stream, const ProxyDescription& description, std::string host_key,
    const ProxyTarget& target, std::optional<bool> accept_invalid_certs, TlsMemory& memory);

// TLS to the proxy through the built-in set-up, then the CONNECT exchange, with the fallbacks to
// accepting any certificate and to the OpenSSL connector. Without `stream` it connects anew.
asio::awaitable<base::Result<AnyStream>> https_connect_with_fallback(
    std::optional<AnyStream> stream, const ProxyDescription& description, std::string host_key,
    Endpoint local_bind, Endpoint proxy_addr, const ProxyTarget& target, bool kind_recorded,
    std::optional<bool> accept_invalid_certs, std::optional<bool> initial_accept_invalid_certs,
    TlsMemory& memory);

}  // namespace vqz_common::transport
