#include "libs/vqz_common/transport/proxy_error.h"

#include <fmt/format.h>

#include "libs/base/text_quote.h"
#include "libs/base/url.h"

namespace vqz_common::transport {

const char* http_parse_error_text(HttpParseErrorKind kind) {
  switch (kind) {
    case HttpParseErrorKind::kHeaderName:
      return "invalid header name";
    case HttpParseErrorKind::kHeaderValue:
      return "invalid header value";
    case HttpParseErrorKind::kNewLine:
      return "invalid new line";
    case HttpParseErrorKind::kStatus:
      return "invalid response status";
    case HttpParseErrorKind::kToken:
      return "invalid token";
    case HttpParseErrorKind::kTooManyHeaders:
      return "too many headers";
    case HttpParseErrorKind::kVersion:
      return "invalid HTTP version";
  }
  return "";
}

const char* http_parse_error_name(HttpParseErrorKind kind) {
  switch (kind) {
    case HttpParseErrorKind::kHeaderName:
      return "HeaderName";
    case HttpParseErrorKind::kHeaderValue:
      return "HeaderValue";
    case HttpParseErrorKind::kNewLine:
      return "NewLine";
    case HttpParseErrorKind::kStatus:
      return "Status";
    case HttpParseErrorKind::kToken:
      return "Token";
    case HttpParseErrorKind::kTooManyHeaders:
      return "TooManyHeaders";
    case HttpParseErrorKind::kVersion:
      return "Version";
  }
  return "";
}

IoFailure io_failure(std::error_code code) { return IoFailure{code, code.message()}; }

IoFailure io_failure(std::string message, std::error_code code) {
  return IoFailure{code, std::move(message)};
}

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string ProxyError::text() const {
  return std::visit(
      Overloaded{
          [](const IoError& e) { return fmt::format("IO Error: {}", e.error.message); },
          [](const TargetParseError& e) {
            return fmt::format("Target parse error: {}", e.message);
          },
          [](const HttpParseError& e) {
            return fmt::format("HTTP parse error: {}", http_parse_error_text(e.kind));
          },
          [](const MaximumResponseHeaderLengthExceeded& e) {
            return fmt::format("The maximum response header length is exceeded: {}", e.length);
          },
          [](const EndOfFile&) { return std::string("The end of file is reached"); },
          [](const UrlBadScheme& e) {
            return fmt::format("The url is error: {}", base::mask_url_credentials(e.text));
          },
          [](const UrlParseScheme& e) {
            return fmt::format("The url parse error: {}", base::url_error_text(e.kind));
          },
          [](const NoHttpCode&) { return std::string("No HTTP code was found in the response"); },
          [](const HttpCode200& e) {
            return fmt::format("The HTTP code is not equal 200: {}", e.code);
          },
          [](const AddressResolutionFailed& e) {
            return fmt::format("The proxy address resolution failed: {}",
                               base::mask_url_credentials(e.text));
          },
          [](const NativeTlsError& e) {
            return fmt::format("The native tls error: {}", e.message);
          },
      },
      value_);
}

std::string ProxyError::debug() const {
  return std::visit(Overloaded{
                        [](const IoError& e) {
                          return fmt::format("IoError({})", base::debug_quote(e.error.message));
                        },
                        [](const TargetParseError& e) {
                          return fmt::format("TargetParseError({})", base::debug_quote(e.message));
                        },
                        [](const HttpParseError& e) {
                          return fmt::format("HttpParseError({})", http_parse_error_name(e.kind));
                        },
                        [](const MaximumResponseHeaderLengthExceeded& e) {
                          return fmt::format("MaximumResponseHeaderLengthExceeded({})", e.length);
                        },
                        [](const EndOfFile&) { return std::string("EndOfFile"); },
                        [](const UrlBadScheme& e) {
                          return fmt::format("UrlBadScheme({})",
                                             base::debug_quote(base::mask_url_credentials(e.text)));
                        },
                        [](const UrlParseScheme& e) {
                          return fmt::format("UrlParseScheme({})", base::url_error_name(e.kind));
                        },
                        [](const NoHttpCode&) { return std::string("NoHttpCode"); },
                        [](const HttpCode200& e) { return fmt::format("HttpCode200({})", e.code); },
                        [](const AddressResolutionFailed& e) {
                          return fmt::format("AddressResolutionFailed({})",
                                             base::debug_quote(base::mask_url_credentials(e.text)));
                        },
                        [](const NativeTlsError& e) {
                          return fmt::format("NativeTlsError({})", base::debug_quote(e.message));
                        },
                    },
                    value_);
}

base::Error ProxyError::to_error() const {
  base::ErrorKind kind = base::ErrorKind::kGeneric;
  if (std::holds_alternative<IoError>(value_)) kind = base::ErrorKind::kIo;
  if (std::holds_alternative<HttpParseError>(value_) ||
      std::holds_alternative<MaximumResponseHeaderLengthExceeded>(value_)) {
    kind = base::ErrorKind::kInvalidData;
  }
  return base::Error(text(), kind);
}

}  // namespace vqz_common::transport
