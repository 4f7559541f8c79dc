#include "src/server/address_text.h"

#include <fmt/format.h>

#include <optional>
#include <regex>

namespace libquorvane::server {
namespace {

std::optional<std::regex> compile(const char* expression) {
  try {
    return std::regex(expression);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

// Not a full IPv6 grammar: groups of hex digits joined by one or two colons, bare, or in
// brackets followed by a port. "::1" and "fe80::" do not match (they begin or end in a colon).
const std::optional<std::regex>& ipv6_pattern() {
  static const std::optional<std::regex> pattern = compile(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return pattern;
}

const std::optional<std::regex>& ipv4_pattern() {
  static const std::optional<std::regex> pattern = compile(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return pattern;
}

bool matches(const std::optional<std::regex>& pattern, std::string_view text) {
  return pattern && std::regex_match(text.begin(), text.end(), *pattern);
}

}  // namespace

std::string with_default_port(std::string_view address, int port) {
  if (matches(ipv6_pattern(), address)) {
    if (address.starts_with('[')) return std::string(address);
    return fmt::format("[{}]:{}", address, port);
  }
  if (address.find(':') != std::string_view::npos) return std::string(address);
  return fmt::format("{}:{}", address, port);
}

std::string ipv4_to_wildcard_dns(std::string_view address, bool ipv4) {
  if (ipv4 || !matches(ipv4_pattern(), address)) return std::string(address);
  // The address itself cannot recur in the port, so it is the one occurrence.
  const std::string_view ip = address.substr(0, address.find(':'));
  return fmt::format("{}.{}{}", ip, wildcard_dns_suffix(), address.substr(ip.size()));
}

// A build setting (PELVANTOR_WILDCARD_DNS_SUFFIX in src/server/CMakeLists.txt).
std::string_view wildcard_dns_suffix() { return PELVANTOR_WILDCARD_DNS_SUFFIX; }

}  // namespace libquorvane::server
