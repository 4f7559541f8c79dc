#pragma once

// URLs the way browsers read them: scheme and host lower-cased, a default port dropped, the path
// percent-encoded and its dot segments resolved. The API road and the update check judge URLs by
// these parts, so they must agree with what the HTTP client actually connects to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/result.h"

namespace libquorvane::common {

struct ParsedUrl {
  std::string scheme;
  // As written (percent-encoded); empty when absent.
  std::string username;
  std::optional<std::string> password;
  // Lower-cased; an IPv6 host keeps its brackets. Empty for URLs without a host.
  std::string host;
  // Absent when not written or when it is the scheme's default port.
  std::optional<std::uint16_t> port;
  std::string path;
  // Without the "?" / "#"; present (possibly empty) when the mark was written.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool has_host() const { return !host.empty(); }
  bool is_special() const;
  // The host without IPv6 brackets, for name checks and connecting.
  std::string host_name() const;
  // The explicit port, else the scheme's default (0 when the scheme has none).
  std::uint16_t port_or_default() const;
  // Path plus "?" and the query when there is one: what an HTTP request line carries.
  std::string path_and_query() const;
  // The whole URL in its normal form.
  std::string serialize() const;
};

// Errors carry the parser's text ("relative URL without a base", "empty host",
// "invalid port number", "invalid IPv6 address", "invalid domain character").
base::Result<ParsedUrl> parse_url(std::string_view text);

// A URL for log lines: scheme, "://", host, ":" and the port when one is named, and the path.
// User name, password, query and fragment never appear; "<invalid-url>" when it does not parse
// or has no host.
std::string url_for_log(std::string_view url);

// Whether the path (without query and fragment) ends with "/api/heartbeat".
bool is_heartbeat_url(std::string_view url);

}  // namespace libquorvane::common
