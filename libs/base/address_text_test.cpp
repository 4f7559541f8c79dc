/*
 * Checks the matchers in three ways: against regular expressions on pseudo-random short texts,
 * against fixed cases, and on texts of several megabytes. The generator has a fixed seed, so a
 * failing text turns up again on the next run and is printed with the failure.
 */
#include "libs/base/address_text.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace base {
namespace {

// The forms are those of two regular expressions the program's settings were first checked
// with; the hand matchers must agree with them on every short text over the characters that
// matter.
TEST(AddressText, RecognisesExactlyWhatTheAddressPatternsAccept) {
  const std::regex ipv6(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  const std::regex ipv4(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)");
  const std::regex ipv4_port(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  // Colons fill three of the eleven places so that random texts often have the shape of groups;
  // "g" and "." belong to no accepted form and test refusal.
  const std::string hex_alphabet = "0aF9:::[]g.";
  const std::string dotted_alphabet = "0125699..::a";
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    // Lengths run from 0 to 15, so the empty text is compared too.
    const int length = static_cast<int>(rng() % 16);
    for (int j = 0; j < length; ++j) text.push_back(hex_alphabet[rng() % hex_alphabet.size()]);
    // A third of the texts get a "[" in front, which the bracketed form needs and chance alone
    // would give only one time in eleven.
    if (i % 3 == 0) text = "[" + text;
    ASSERT_EQ(is_ipv6_address_text(text), std::regex_match(text, ipv6)) << text;
  }
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int length = static_cast<int>(rng() % 20);
    for (int j = 0; j < length; ++j)
      text.push_back(dotted_alphabet[rng() % dotted_alphabet.size()]);
    ASSERT_EQ(is_ipv4_address_text(text), std::regex_match(text, ipv4)) << text;
    // The same text goes through both modes, since a port is optional where it is allowed.
    ASSERT_EQ(is_ipv4_address_text(text, true), std::regex_match(text, ipv4_port)) << text;
  }
  for (const char* text : {"1.2.3.4", "255.255.255.255", "010.0.0.1", "1.2.3.4:21116"}) {
    EXPECT_EQ(is_ipv4_address_text(text, true), true) << text;
  }
  for (const char* text : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.4:", "1.2.3.4:x", ""}) {
    EXPECT_EQ(is_ipv4_address_text(text, true), false) << text;
  }
}

TEST(AddressText, PortNumbers) {
  const struct {
    const char* text;
    bool plus_allowed;
    // Empty where the text must be refused.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", false, 0},
      {"21116", false, 21116},
      {"65535", false, 65535},
      {"065535", false, 65535},
      {"65536", false, {}},
      {"70000", false, {}},
      {"99999999999", false, {}},
      {"", false, {}},
      {"-1", false, {}},
      {" 80", false, {}},
      {"80 ", false, {}},
      {"8a", false, {}},
      {"+80", false, {}},
      {"+80", true, 80},
      {"+", true, {}},
      {"++80", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(port_number_text(c.text, c.plus_allowed), c.port) << '"' << c.text << '"';
  }
}

TEST(AddressText, TakesATextOfAnyLength) {
  std::string groups;
  // About two million groups of two characters each, 4 MiB in all.
  for (int i = 0; i < (4 << 20) / 2; ++i) groups += "1:";
  EXPECT_TRUE(is_ipv6_address_text(groups + "1"));
  EXPECT_TRUE(is_ipv6_address_text("[" + groups + "1]:21116"));
  // The bad group stands at the very end, so the scanner has to walk the whole text before it can
  // refuse it.
  EXPECT_FALSE(is_ipv6_address_text(groups + "zz"));
  const std::string digits(4 << 20, '7');
  EXPECT_TRUE(is_ipv4_address_text("1.2.3.4:" + digits, true));
  EXPECT_FALSE(is_ipv4_address_text("1.2.3.4:" + digits + "x", true));
  // The first octet is refused by its length, before its digits are looked at.
  EXPECT_FALSE(is_ipv4_address_text(digits + ".1.1.1"));
}

}  // namespace
}  // namespace base
