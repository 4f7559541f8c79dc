#include "libs/vqz_common/transport/http_connect.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "libs/base/utf8_text.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "libs/vqz_common/transport/proxy_socket.h"
#include "libs/vqz_common/transport/tls_settings.h"

namespace vqz_common::transport {

namespace {

constexpr const char* kTarget = "vqz_common::proxy";

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Visible characters, space, tab and bytes of multi-byte characters.
bool is_text_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

ProxyError io_error_from(const boost::system::error_code& ec) {
  return ProxyError::IoError{io_failure(std::error_code(ec.value(), ec.category()))};
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return config::base64_encode(bytes); }

ProxyResult<void> check_connect_target(const ProxyTarget& target) {
  const auto* domain = std::get_if<DomainTarget>(&target);
  if (!domain) return {};  // an IP address prints as digits, dots, colons and brackets
  for (const char c : domain->host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return proxy_error(
          ProxyError::TargetParseError{"Target address is invalid: invalid address format"});
    }
  }
  return {};
}

std::string build_connect_request(const ProxyTarget& target,
                                  const std::optional<Credentials>& credentials) {
  auto [host, port] = target_host_and_port(target);
  std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (credentials) {
    request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                           base64_encode(credentials->username + ":" + credentials->password));
  }
  request += "\r\n";
  return request;
}

std::expected<ResponseHead, HttpParseErrorKind> parse_response_head(std::string_view head,
                                                                    std::size_t max_headers) {
  ResponseHead out;
  std::size_t p = 0;
  const std::size_t n = head.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };

  // Empty lines before the status line are tolerated.
  while (p < n) {
    if (head[p] == '\r') {
      if (p + 1 >= n) return out;
      if (head[p + 1] != '\n') return std::unexpected(HttpParseErrorKind::kNewLine);
      p += 2;
    } else if (head[p] == '\n') {
      ++p;
    } else {
      break;
    }
  }
  constexpr std::string_view kVersionPrefix = "HTTP/1.";
  for (std::size_t k = 0; k < kVersionPrefix.size(); ++k) {
    if (p + k >= n) return out;
    if (head[p + k] != kVersionPrefix[k]) return std::unexpected(HttpParseErrorKind::kVersion);
  }
  p += kVersionPrefix.size();
  if (p >= n) return out;
  if (head[p] != '0' && head[p] != '1') return std::unexpected(HttpParseErrorKind::kVersion);
  ++p;
  if (p >= n) return out;
  if (head[p] != ' ') return std::unexpected(HttpParseErrorKind::kVersion);
  ++p;
  std::uint16_t code = 0;
  for (int k = 0; k < 3; ++k) {
    if (p >= n) return out;
    if (head[p] < '0' || head[p] > '9') return std::unexpected(HttpParseErrorKind::kStatus);
    code = static_cast<std::uint16_t>(code * 10 + (head[p] - '0'));
    ++p;
  }
  out.code = code;
  if (p >= n) return out;
  if (head[p] == ' ') {
    ++p;
    while (p < n && head[p] != '\r' && head[p] != '\n') {
      if (!is_text_byte(byte(p))) return std::unexpected(HttpParseErrorKind::kStatus);
      ++p;
    }
    if (p >= n) return out;
  } else if (head[p] != '\r' && head[p] != '\n') {
    return std::unexpected(HttpParseErrorKind::kStatus);
  }
  if (head[p] == '\r') {
    if (p + 1 >= n) return out;
    if (head[p + 1] != '\n') return std::unexpected(HttpParseErrorKind::kNewLine);
    ++p;
  }
  ++p;

  std::size_t headers = 0;
  while (true) {
    if (p >= n) return out;
    if (head[p] == '\r') {
      if (p + 1 >= n) return out;
      if (head[p + 1] != '\n') return std::unexpected(HttpParseErrorKind::kNewLine);
      out.complete = true;
      return out;
    }
    if (head[p] == '\n') {
      out.complete = true;
      return out;
    }
    if (headers == max_headers) return std::unexpected(HttpParseErrorKind::kTooManyHeaders);
    std::size_t name_start = p;
    while (p < n && head[p] != ':') {
      if (!is_tchar(byte(p))) return std::unexpected(HttpParseErrorKind::kHeaderName);
      ++p;
    }
    if (p >= n) return out;
    if (p == name_start) return std::unexpected(HttpParseErrorKind::kHeaderName);
    ++p;
    while (p < n && (head[p] == ' ' || head[p] == '\t')) ++p;
    while (p < n && head[p] != '\r' && head[p] != '\n') {
      if (!is_text_byte(byte(p))) return std::unexpected(HttpParseErrorKind::kHeaderValue);
      ++p;
    }
    if (p >= n) return out;
    if (head[p] == '\r') {
      if (p + 1 >= n) return out;
      if (head[p + 1] != '\n') return std::unexpected(HttpParseErrorKind::kHeaderValue);
      ++p;
    }
    ++p;
    ++headers;
  }
}

ProxyResult<void> check_connect_response(std::string_view head) {
  auto parsed = parse_response_head(head);
  if (!parsed) return proxy_error(ProxyError::HttpParseError{parsed.error()});
  if (!parsed->code) return proxy_error(ProxyError::NoHttpCode{});
  if (*parsed->code != 200) return proxy_error(ProxyError::HttpCode200{*parsed->code});
  return {};
}

ProxyResult<ResponseHeadReader::State> ResponseHeadReader::feed(std::span<const std::uint8_t> bytes,
                                                                std::size_t& consumed) {
  consumed = 0;
  for (std::uint8_t b : bytes) {
    text_.push_back(static_cast<char>(b));
    ++consumed;
    if (b == '\n') {
      if (!base::utf8_valid(std::string_view(text_).substr(line_start_))) {
        return proxy_error(ProxyError::IoError{
            io_failure("stream did not contain valid UTF-8",
                       std::make_error_code(std::errc::illegal_byte_sequence))});
      }
      line_start_ = text_.size();
    }
    if (text_.size() > kMaxResponseHeadLength) {
      return proxy_error(ProxyError::MaximumResponseHeaderLengthExceeded{text_.size()});
    }
    if (b == '\n' && text_.ends_with("\r\n\r\n")) return State::kComplete;
  }
  return State::kNeedMore;
}

ProxyError ResponseHeadReader::end_of_stream() const {
  if (!base::utf8_valid(std::string_view(text_).substr(line_start_))) {
    return ProxyError::IoError{io_failure("stream did not contain valid UTF-8",
                                          std::make_error_code(std::errc::illegal_byte_sequence))};
  }
  return ProxyError::EndOfFile{};
}

asio::awaitable<ProxyResult<AnyStream>> http_connect(AnyStream stream,
                                                     const ProxyDescription& description,
                                                     const ProxyTarget& target,
                                                     bool send_credentials) {
  if (auto checked = check_connect_target(target); !checked) {
    co_return std::unexpected(checked.error());
  }
  std::string request = build_connect_request(
      target, send_credentials ? description.credentials : std::optional<Credentials>());
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request),
                                                        asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return proxy_error(io_error_from(write_ec));

  ResponseHeadReader reader;
  std::vector<std::uint8_t> buffer(kProxyBufferSize);
  while (true) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n == 0 && (!ec || is_end_of_stream(ec))) co_return proxy_error(reader.end_of_stream());
    if (ec && n == 0) co_return proxy_error(io_error_from(ec));
    std::size_t consumed = 0;
    auto state = reader.feed(std::span(buffer.data(), n), consumed);
    if (!state) co_return std::unexpected(state.error());
    if (*state == ResponseHeadReader::State::kNeedMore) continue;
    auto verdict = check_connect_response(reader.head());
    if (!verdict) co_return std::unexpected(verdict.error());
    if (consumed == n) co_return std::move(stream);
    // What the target already sent behind the head belongs to the caller's first reads.
    co_return transport::with_buffered_bytes(
        std::move(stream),
        std::vector<std::uint8_t>(buffer.begin() + consumed, buffer.begin() + n));
  }
}

namespace {

// A CONNECT inside TLS. Credentials go only to a proxy whose certificate verified: with the
// insecure fallback they would otherwise reach whoever sits in the middle.
asio::awaitable<ProxyResult<AnyStream>> connect_over_tls(AnyStream stream,
                                                         const ProxyDescription& description,
                                                         const TlsClientConfig& config,
                                                         std::string server_name,
                                                         const ProxyTarget& target, bool native) {
  auto connection = co_await tls_client_handshake(std::move(stream), config, server_name);
  if (!connection) {
    if (native) co_return proxy_error(ProxyError::NativeTlsError{connection.error().message()});
    co_return proxy_error(ProxyError::IoError{io_failure(connection.error().message())});
  }
  bool send_credentials = connection->peer_verified;
  if (description.credentials && !send_credentials) {
    LOG_WARN(kTarget, "Not sending proxy credentials to {}: its certificate was not verified",
             server_name);
  }
  co_return co_await http_connect(std::move(connection->stream), description, target,
                                  send_credentials);
}

// An attempt's outcome: the time-out error outside, the proxy's answer inside.
using Attempt = base::Result<ProxyResult<AnyStream>>;

asio::awaitable<ProxyResult<AnyStream>> native_attempt(AnyStream stream,
                                                       const ProxyDescription& description,
                                                       const ProxyTarget& target,
                                                       std::optional<bool> accept) {
  auto config = native_tls_config(accept == true);
  if (!config) co_return proxy_error(ProxyError::NativeTlsError{config.error().message()});
  auto domain = proxy_domain(description);
  if (!domain) co_return std::unexpected(domain.error());
  co_return co_await connect_over_tls(std::move(stream), description, *config, *domain, target,
                                      true);
}

bool valid_dns_name_or_ip(const std::string& name) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  if (!ec) return true;
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
    if (c == '-' && (label == 1 || i + 1 == name.size() || name[i + 1] == '.')) return false;
  }
  return true;
}

asio::awaitable<ProxyResult<AnyStream>> builtin_attempt(AnyStream stream,
                                                        const ProxyDescription& description,
                                                        const ProxyTarget& target,
                                                        std::optional<bool> accept) {
  auto domain = proxy_domain(description);
  if (!domain) co_return std::unexpected(domain.error());
  if (!valid_dns_name_or_ip(*domain)) {
    co_return proxy_error(ProxyError::AddressResolutionFailed{"invalid dns name"});
  }
  base::Result<TlsClientConfig> config =
      accept == true ? unverified_tls_config() : verified_tls_config();
  if (!config) co_return proxy_error(ProxyError::IoError{io_failure(config.error().message())});
  co_return co_await connect_over_tls(std::move(stream), description, *config, *domain, target,
                                      false);
}

}  // namespace

asio::awaitable<base::Result<AnyStream>> https_connect_native(
    AnyStream stream, const ProxyDescription& description, std::string host_key,
    const ProxyTarget& target, std::optional<bool> accept_invalid_certs, TlsMemory& memory) {
  Attempt attempt = co_await transport::timeout_future<ProxyResult<AnyStream>>(
      description.timeout_ms,
      native_attempt(std::move(stream), description, target, accept_invalid_certs));
  if (!attempt) co_return std::unexpected(attempt.error());
  if (!*attempt) co_return std::unexpected(attempt->error().to_error());
  memory.record(host_key, TlsType::kNativeTls, accept_invalid_certs == true);
  co_return std::move(**attempt);
}

asio::awaitable<base::Result<AnyStream>> https_connect_with_fallback(
    std::optional<AnyStream> stream, const ProxyDescription& description, std::string host_key,
    Endpoint local_bind, Endpoint proxy_addr, const ProxyTarget& target, bool kind_recorded,
    std::optional<bool> accept_invalid_certs, std::optional<bool> initial_accept_invalid_certs,
    TlsMemory& memory) {
  if (!stream) {
    auto socket = co_await connect_proxy_socket(local_bind, proxy_addr, description.timeout_ms);
    if (!socket) co_return std::unexpected(socket.error());
    stream.emplace(std::move(*socket));
  }
  Attempt attempt = co_await transport::timeout_future<ProxyResult<AnyStream>>(
      description.timeout_ms,
      builtin_attempt(std::move(*stream), description, target, accept_invalid_certs));
  if (!attempt) co_return std::unexpected(attempt.error());
  if (*attempt) {
    memory.record(host_key, TlsType::kBuiltinTls, accept_invalid_certs == true);
    co_return std::move(**attempt);
  }
  const ProxyError& error = attempt->error();
  // The proxy spoke TLS and refused the credentials: another TLS set-up would only hand them
  // to a server that is verified less.
  if (const auto* refused = error.get_if<ProxyError::HttpCode200>();
      refused && refused->code == 407) {
    co_return std::unexpected(error.to_error());
  }
  if (!accept_invalid_certs) {
    LOG_WARN(kTarget,
             "HTTPS proxy {} failed ({}); falling back to the built-in TLS accepting invalid "
             "certificates for the HTTPS proxy server",
             host_key, error.text());
    co_return co_await https_connect_with_fallback(std::nullopt, description, std::move(host_key),
                                                   local_bind, proxy_addr, target, kind_recorded,
                                                   true, initial_accept_invalid_certs, memory);
  }
  if (!kind_recorded) {
    LOG_WARN(kTarget,
             "HTTPS proxy {} failed with the built-in TLS ({}); falling back to native TLS "
             "(OpenSSL) for the HTTPS proxy server",
             host_key, error.text());
    auto socket = co_await connect_proxy_socket(local_bind, proxy_addr, description.timeout_ms);
    if (!socket) co_return std::unexpected(socket.error());
    co_return co_await https_connect_native(AnyStream(std::move(*socket)), description,
                                            std::move(host_key), target,
                                            initial_accept_invalid_certs, memory);
  }
  co_return std::unexpected(error.to_error());
}

}  // namespace vqz_common::transport
