#pragma once

// The direct road of an API POST: one request through the configured proxy, retried with other
// TLS settings while the combination that works for the host is not known yet; what worked is
// remembered per host for later requests.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "src/common/http_client.h"

namespace libquorvane::common {

inline constexpr std::chrono::seconds kPostAttemptTimeout{12};

struct PostResult {
  std::uint16_t status = 0;
  std::string body;
};

// Every answer that arrives is a success, whatever its status. `header` is one extra header
// "name: value", or "".
// Starts from what `tls` remembers of the host and records there what worked.
asio::awaitable<base::Result<PostResult>> http_post_direct(vqz_common::transport::TlsMemory& tls,
                                                           std::string url, std::string body,
                                                           std::string header);

// One attempt, and the further attempts it starts itself.
struct PostAttempt {
  std::string body;
  std::string url;
  std::string header;
  // The address whose TLS memory applies: the URL, or an https proxy in front of a plain URL.
  std::string tls_url;
  std::optional<TlsType> kind;
  std::optional<bool> insecure;
  std::optional<bool> initial_insecure;
  // Where the settings that worked are recorded; none: nowhere.
  vqz_common::transport::TlsMemory* tls_memory = nullptr;
};
asio::awaitable<std::expected<HttpResponse, HttpError>> http_post_attempt(PostAttempt attempt);

// The address whose TLS memory a request to `url` uses.
std::string tls_url_for(std::string_view url);

// "name: value" split at every ": "; exactly two parts make a header, anything else none.
std::optional<std::pair<std::string, std::string>> split_header(std::string_view header);

}  // namespace libquorvane::common
