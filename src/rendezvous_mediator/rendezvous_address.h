#pragma once

#include <string>
#include <string_view>

namespace libquorvane::rendezvous_mediator {

inline constexpr int kRendezvousPort = 21116;

// "host:port" for an ID server text, with the rendezvous port added when the text names none.
// IPv6 addresses come back in brackets ("[::1]:21116"); an empty text stays empty.
std::string parse_rendezvous_address(std::string_view host);

}  // namespace libquorvane::rendezvous_mediator
