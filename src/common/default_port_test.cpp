#include "src/common/default_port.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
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

// The address forms are those of one regular expression; the hand matcher must agree with it on
// every short text over the characters that matter.
TEST(WithDefaultPort, RecognisesExactlyWhatTheAddressPatternAccepts) {
  const std::regex pattern(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  const std::string alphabet = "0aF9:::[]g.";
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int length = static_cast<int>(rng() % 16);
    for (int j = 0; j < length; ++j) text.push_back(alphabet[rng() % alphabet.size()]);
    if (i % 3 == 0) text = "[" + text;
    ASSERT_EQ(is_ipv6_address_text(text), std::regex_match(text, pattern)) << text;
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
