#include "src/rendezvous_mediator/rendezvous_address.h"

#include <fmt/format.h>

#include <algorithm>

namespace libquorvane::rendezvous_mediator {

std::string parse_rendezvous_address(std::string_view host) {
  if (host.empty()) return {};
  if (host.front() == '[') {
    auto close = host.find(']');
    // "[addr]" alone gets the port; "[addr]:port" is complete.
    if (close != std::string_view::npos && close + 1 == host.size())
      return fmt::format("{}:{}", host, kRendezvousPort);
    return std::string(host);
  }
  auto colons = std::count(host.begin(), host.end(), ':');
  if (colons == 0) return fmt::format("{}:{}", host, kRendezvousPort);
  // More than one colon without brackets can only be a bare IPv6 address.
  if (colons > 1) return fmt::format("[{}]:{}", host, kRendezvousPort);
  return std::string(host);
}

}  // namespace libquorvane::rendezvous_mediator
