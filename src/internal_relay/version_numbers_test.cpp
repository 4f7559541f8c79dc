#include "src/internal_relay/version_numbers.h"

#include <gtest/gtest.h>

namespace libquorvane::internal_relay {
namespace {

TEST(VersionNumbersTest, ReadsNumbersAndRefusesAnythingElse) {
  struct Case {
    std::string_view text;
    std::optional<VersionNumbers> want;
  };
  const Case cases[] = {
      {"1.12.2", VersionNumbers{1, 12, 2}},
      {" 1.12.2\n", VersionNumbers{1, 12, 2}},
      {"+1.+12", VersionNumbers{1, 12}},
      {"007", VersionNumbers{7}},
      {"18446744073709551615", VersionNumbers{18446744073709551615ULL}},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1..2", std::nullopt},
      {"1.12.", std::nullopt},
      {".1", std::nullopt},
      {"1.12.x", std::nullopt},
      {"1.12.2-beta", std::nullopt},
      {"1.-2", std::nullopt},
      {"1.+", std::nullopt},
      {"1.++2", std::nullopt},
      {"1. 2", std::nullopt},
      {std::string_view("1.\xff", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_version_numbers(c.text), c.want) << c.text;
  }
}

TEST(VersionNumbersTest, ComparesByNumbersWithTheShorterPrefixSmaller) {
  auto v = [](std::string_view text) { return *parse_version_numbers(text); };
  EXPECT_TRUE(version_less(v("1.12.2"), v("1.12.10")));
  EXPECT_TRUE(version_less(v("1.9"), v("1.12")));
  EXPECT_TRUE(version_less(v("1.12.2"), v("1.12.2.0")));
  EXPECT_TRUE(version_less(v("1.12"), v("1.12.2")));
  EXPECT_FALSE(version_less(v("1.12.2"), v("1.12.2")));
  EXPECT_FALSE(version_less(v("2"), v("1.99.99")));
}

}  // namespace
}  // namespace libquorvane::internal_relay
