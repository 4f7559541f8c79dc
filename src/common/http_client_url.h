#pragma once

// How the HTTP client's URLs appear in log lines and which of them are heartbeats. The URLs
// themselves are read by base::parse_url.

#include <string>
#include <string_view>

namespace libquorvane::common {

// A URL for log lines: scheme, "://", host, ":" and the port when one is named, and the path.
// User name, password, query and fragment never appear; "<invalid-url>" when it does not parse
// or has no host.
std::string url_for_log(std::string_view url);

// Whether the path (without query and fragment) ends with "/api/heartbeat".
bool is_heartbeat_url(std::string_view url);

}  // namespace libquorvane::common
