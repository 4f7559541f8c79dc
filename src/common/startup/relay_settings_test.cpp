#include "src/common/startup/relay_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace libquorvane::common {
namespace {

TEST(RelayHostForIpv4, NamesOnlyIpv4LiteralsThroughTheDomain) {
  struct Case {
    const char* address;
    bool keep;
    const char* suffix;
    const char* expected;
  };
  const Case cases[] = {
      {"10.1.2.3:21117", false, "dns.example", "10.1.2.3.dns.example:21117"},
      {"10.1.2.3", false, "dns.example", "10.1.2.3.dns.example"},
      {"10.1.2.3:21117", true, "dns.example", "10.1.2.3:21117"},
      // No domain in the build: the literal stays.
      {"10.1.2.3:21117", false, "", "10.1.2.3:21117"},
      {"relay.example:21117", false, "dns.example", "relay.example:21117"},
      {"256.1.2.3:1", false, "dns.example", "256.1.2.3:1"},
      {"1.2.3:1", false, "dns.example", "1.2.3:1"},
      {"1.2.3.4.5:1", false, "dns.example", "1.2.3.4.5:1"},
      {"10.1.2.3:", false, "dns.example", "10.1.2.3:"},
      {"10.1.2.3:21117x", false, "dns.example", "10.1.2.3:21117x"},
      {"[::1]:21117", false, "dns.example", "[::1]:21117"},
      {"", false, "dns.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(relay_host_for_ipv4(c.address, c.keep, c.suffix), c.expected);
  }
}

TEST(RelaySettings, TheBuildNamesARelay) {
  EXPECT_FALSE(builtin_relay_server().empty());
  EXPECT_EQ(relay_host_for_ipv4("10.1.2.3:1", true), "10.1.2.3:1");
}

}  // namespace
}  // namespace libquorvane::common
