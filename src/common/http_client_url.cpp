#include "src/common/http_client_url.h"

#include <fmt/format.h>

#include "libs/base/url.h"

namespace libquorvane::common {

std::string url_for_log(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url || !url->has_host()) return "<invalid-url>";
  std::string out = fmt::format("{}://{}", url->scheme, url->serialized_host());
  if (url->port) out += fmt::format(":{}", *url->port);
  out += url->path;
  return out;
}

bool is_heartbeat_url(std::string_view text) {
  if (auto url = base::parse_url(text)) return url->path.ends_with("/api/heartbeat");
  auto cut = text.find_first_of("?#");
  return text.substr(0, cut).ends_with("/api/heartbeat");
}

}  // namespace libquorvane::common
