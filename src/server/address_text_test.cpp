#include "src/server/address_text.h"

#include <gtest/gtest.h>

#include <string>

namespace libquorvane::server {
namespace {

TEST(WithDefaultPort, AddsThePortWhereNoneIs) {
  struct Case {
    const char* address;
    int port;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.1.5", 21118, "192.168.1.5:21118"},
      {"192.168.1.5:9000", 21118, "192.168.1.5:9000"},
      {"fe80:0:0:0:1:2:3:4", 21118, "[fe80:0:0:0:1:2:3:4]:21118"},
      {"2001:db8::1", 21118, "[2001:db8::1]:21118"},
      {"[2001:db8::1]:5000", 21118, "[2001:db8::1]:5000"},
      {"1::2::3", 21117, "[1::2::3]:21117"},  // the pattern is not a full grammar
      {"::1", 21118, "::1"},                  // begins with a colon: taken to carry a port
      {"fe80::", 21118, "fe80::"},
      {"[2001:db8::1]", 21118, "[2001:db8::1]"},  // brackets without a port: has a colon
      {"host:abc", 21118, "host:abc"},
      {"example-host", 21116, "example-host:21116"},
      {"", 21116, ":21116"},
      {"relay.example\xff", 21117, "relay.example\xff:21117"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(with_default_port(c.address, c.port), c.expected);
  }
}

TEST(Ipv4ToWildcardDns, NamesOnlyIpv4TextsWhenAskedTo) {
  const std::string suffix(wildcard_dns_suffix());
  ASSERT_FALSE(suffix.empty());
  struct Case {
    const char* address;
    bool ipv4;
    std::string expected;
  };
  const Case cases[] = {
      {"10.1.2.3:21117", false, "10.1.2.3." + suffix + ":21117"},
      {"10.1.2.3", false, "10.1.2.3." + suffix},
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
