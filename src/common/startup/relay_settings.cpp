#include "src/common/startup/relay_settings.h"

#include <string>

#include "libs/base/address_text.h"

namespace libquorvane::common {
namespace {

bool is_port(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string_view builtin_relay_server() { return PELVANTOR_RELAY_ENDPOINT; }

std::string_view wildcard_dns_suffix() { return PELVANTOR_WILDCARD_DNS_SUFFIX; }

std::string relay_host_for_ipv4(std::string_view address, bool keep, std::string_view suffix) {
  if (keep || suffix.empty()) return std::string(address);
  const auto colon = address.find(':');
  const std::string_view host = address.substr(0, colon);
  if (!base::is_ipv4_address_text(host)) return std::string(address);
  if (colon != std::string_view::npos && !is_port(address.substr(colon + 1))) {
    return std::string(address);
  }
  std::string out(host);
  out += '.';
  out += suffix;
  out += address.substr(host.size());
  return out;
}

std::string relay_host_for_ipv4(std::string_view address, bool keep) {
  return relay_host_for_ipv4(address, keep, wildcard_dns_suffix());
}

}  // namespace libquorvane::common
