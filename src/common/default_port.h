#pragma once

#include <string>
#include <string_view>

namespace libquorvane::common {

// `address` with ":port" added when it carries none; a bare IPv6 address is put in brackets
// ("[2001:db8::1]:21118"). A text with a colon that is not IPv6 ("::1", "host:9000") is
// taken to carry a port and returned unchanged. Used for a peer given by its address (port
// 21118), the ID server (21116) and the relay (21117).
std::string with_default_port(std::string_view address, int port);

// The address forms with_default_port takes for IPv6: hex groups of one to four digits joined by
// one or two colons (at least two groups, no colon at either end), or that in brackets followed
// by ":" and a decimal port.
bool is_ipv6_address_text(std::string_view text);

}  // namespace libquorvane::common
