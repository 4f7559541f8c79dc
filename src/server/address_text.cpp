#include "src/server/address_text.h"

#include "src/common/startup/relay_settings.h"

namespace libquorvane::server {

std::string ipv4_to_wildcard_dns(std::string_view address, bool ipv4) {
  return common::relay_host_for_ipv4(address, ipv4);
}

// A build setting (PELVANTOR_WILDCARD_DNS_SUFFIX in src/common/startup/CMakeLists.txt).
std::string_view wildcard_dns_suffix() { return common::wildcard_dns_suffix(); }

}  // namespace libquorvane::server
