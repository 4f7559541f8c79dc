#pragma once

// Address texts of connection set-up: completing one with a default port, and naming an IPv4
// address through a wildcard-DNS service so that an IPv6-only path can reach it.

#include <string>
#include <string_view>

#include "src/common/default_port.h"

namespace libquorvane::server {

using ::libquorvane::common::with_default_port;

// With `ipv4` false, "a.b.c.d" or "a.b.c.d:port" becomes "a.b.c.d.<suffix>[:port]", the suffix
// being this build's wildcard-DNS domain; any other text, or `ipv4` true, is returned unchanged.
std::string ipv4_to_wildcard_dns(std::string_view address, bool ipv4);

// This build's wildcard-DNS domain (a build setting).
std::string_view wildcard_dns_suffix();

}  // namespace libquorvane::server
