#include "src/server/address_text.h"

#include <gtest/gtest.h>

#include <string>

namespace libquorvane::server {
namespace {

TEST(Ipv4ToWildcardDns, NamesOnlyIpv4TextsWhenAskedTo) {
  // A build without a domain keeps every literal.
  const std::string suffix(wildcard_dns_suffix());
  const auto named = [&](std::string host, std::string port) {
    return suffix.empty() ? host + port : host + "." + suffix + port;
  };
  struct Case {
    const char* address;
    bool ipv4;
    std::string expected;
  };
  const Case cases[] = {
      {"10.1.2.3:21117", false, named("10.1.2.3", ":21117")},
      {"10.1.2.3", false, named("10.1.2.3", "")},
      {"10.1.2.3:21117", true, "10.1.2.3:21117"},
      {"relay.example:21117", false, "relay.example:21117"},
      {"256.1.2.3:1", false, "256.1.2.3:1"},
      {"10.1.2.3:", false, "10.1.2.3:"},
      {"[::1]:21117", false, "[::1]:21117"},
      {"10.1.2.3:21117x", false, "10.1.2.3:21117x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ipv4_to_wildcard_dns(c.address, c.ipv4), c.expected);
  }
}

}  // namespace
}  // namespace libquorvane::server
