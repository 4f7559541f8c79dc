#pragma once

#include <string>
#include <string_view>

namespace libquorvane::common {

// `address` with ":port" added when it carries none; a bare IPv6 address is put in brackets
// ("[2001:db8::1]:21118"). A text with a colon that is not IPv6 ("::1", "host:9000") is
// taken to carry a port and returned unchanged (the IPv6 forms are base::is_ipv6_address_text's).
// Used for a peer given by its address (port 21118), the ID server (21116) and the relay (21117).
std::string with_default_port(std::string_view address, int port);

}  // namespace libquorvane::common
