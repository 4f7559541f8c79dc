#pragma once

// The relay every relayed session of this build goes through, and the wildcard-DNS domain that
// names an IPv4 address as a host. Both are build settings (src/common/startup/CMakeLists.txt),
// read by the controlled and the controlling side alike.

#include <string>
#include <string_view>

namespace libquorvane::common {

// The port a relay address without one gets.
inline constexpr int kDefaultRelayPort = 21117;

// The build's relay server ("host" or "host:port", any length).
std::string_view builtin_relay_server();

// The build's wildcard-DNS domain; empty when the build names none.
std::string_view wildcard_dns_suffix();

// With `keep` false and a non-empty `suffix`, "a.b.c.d" or "a.b.c.d:port" becomes
// "a.b.c.d.<suffix>[:port]"; any other text, `keep` true or an empty suffix leave the address
// as it is.
std::string relay_host_for_ipv4(std::string_view address, bool keep, std::string_view suffix);
// The same with the build's domain.
std::string relay_host_for_ipv4(std::string_view address, bool keep);

}  // namespace libquorvane::common
