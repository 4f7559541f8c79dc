#pragma once

// The one error type of the proxy code: parsing a proxy address, resolving it and the CONNECT
// exchange with an HTTP(S) proxy fail with one of these; the connector hands them on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "libs/base/result.h"
#include "libs/base/url.h"

namespace vqz_common::transport {

// What the proxy's response-head parser can object to.
enum class HttpParseErrorKind {
  kHeaderName,
  kHeaderValue,
  kNewLine,
  kStatus,
  kToken,
  kTooManyHeaders,
  kVersion,
};
const char* http_parse_error_text(HttpParseErrorKind kind);
const char* http_parse_error_name(HttpParseErrorKind kind);

// An I/O failure as the proxy code saw it: the system error (when there is one) and its text.
struct IoFailure {
  std::error_code code;
  std::string message;
};
IoFailure io_failure(std::error_code code);
IoFailure io_failure(std::string message, std::error_code code = {});

class ProxyError {
 public:
  struct IoError {
    IoFailure error;
  };
  struct TargetParseError {
    std::string message;
  };
  struct HttpParseError {
    HttpParseErrorKind kind;
  };
  struct MaximumResponseHeaderLengthExceeded {
    std::size_t length;
  };
  struct EndOfFile {};
  struct UrlBadScheme {
    std::string text;
  };
  struct UrlParseScheme {
    base::UrlErrorKind kind;
  };
  struct NoHttpCode {};
  struct HttpCode200 {
    std::uint16_t code;
  };
  struct AddressResolutionFailed {
    std::string text;
  };
  struct NativeTlsError {
    std::string message;
  };

  using Variant =
      std::variant<IoError, TargetParseError, HttpParseError, MaximumResponseHeaderLengthExceeded,
                   EndOfFile, UrlBadScheme, UrlParseScheme, NoHttpCode, HttpCode200,
                   AddressResolutionFailed, NativeTlsError>;

  template <class V>
  requires std::is_constructible_v<Variant, V> ProxyError(V v)
      : value_(std::move(v)) {}  // NOLINT: implicit, like the variants themselves

  const Variant& value() const { return value_; }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  // The text that reaches logs and the user.
  std::string text() const;
  // Variant name with its field in parentheses: HttpCode200(407), EndOfFile.
  std::string debug() const;
  // The program's error value carrying text(); I/O failures keep kind kIo.
  base::Error to_error() const;

  bool operator==(const ProxyError& other) const { return debug() == other.debug(); }

 private:
  Variant value_;
};

template <class T>
using ProxyResult = std::expected<T, ProxyError>;

inline std::unexpected<ProxyError> proxy_error(ProxyError e) {
  return std::unexpected<ProxyError>(std::move(e));
}

}  // namespace vqz_common::transport
