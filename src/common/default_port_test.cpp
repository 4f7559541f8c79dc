#include "src/common/default_port.h"

#include <gtest/gtest.h>

#include <string>

namespace libquorvane::common {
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
      {"1:::2", 21118, "1:::2"},
      {"12345::1", 21118, "12345::1"},
      {"::ffff:1.2.3.4", 21118, "::ffff:1.2.3.4"},
      {"[2001:db8::1]", 21118, "[2001:db8::1]"},  // brackets without a port: has a colon
      {"[2001:db8::1]:", 21118, "[2001:db8::1]:"},
      {"[2001:db8::1]:5x", 21118, "[2001:db8::1]:5x"},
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

TEST(WithDefaultPort, TakesAnAddressOfAnyLength) {
  std::string groups;
  for (int i = 0; i < (4 << 20) / 2; ++i) groups += "1:";
  groups += "1";
  EXPECT_EQ(with_default_port(groups, 21117), "[" + groups + "]:21117");
  const std::string name(4 << 20, 'a');
  EXPECT_EQ(with_default_port(name, 21117), name + ":21117");
}

}  // namespace
}  // namespace libquorvane::common
