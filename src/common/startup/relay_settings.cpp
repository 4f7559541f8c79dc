#include "src/common/startup/relay_settings.h"

#include <charconv>
#include <string>

namespace libquorvane::common {
namespace {

// One octet of a dotted quad: 1 to 3 digits, at most 255.
bool is_octet(std::string_view octet) {
  if (octet.empty() || octet.size() > 3) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(octet.data(), octet.data() + octet.size(), value);
  return ec == std::errc() && end == octet.data() + octet.size() && value <= 255;
}

bool is_ipv4_literal(std::string_view text) {
  int octets = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (!is_octet(text.substr(0, dot))) return false;
    ++octets;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return octets == 4;
}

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
  if (!is_ipv4_literal(host)) return std::string(address);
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
