#include "libs/vqz_common/config/config_util.h"

#include <gtest/gtest.h>

#include <fstream>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/device_id.h"

namespace vqz_common::config {
namespace {

TEST(VersionNumberTest, Table) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"", 0},
      {"1", 10},
      {"1.0", 1000},
      {"1.2.x", 1002000},
      {"1.2.3", 1002030},
      {"1.2.3-4", 1002034},
      {"2.0.0-beta", 2000000},
      {"1.5.1", 1005010},
      {"+1.2", 1020},
      {"1.+2-x", 1020},
      {"1.2.3-4-5", 1002034},
  };
  for (const auto& c : cases) EXPECT_EQ(version_number(c.text), c.expected) << c.text;
  // An overlong text wraps instead of overflowing into undefined behaviour.
  std::string huge;
  for (int i = 0; i < 40; ++i) huge += "999.";
  huge += "999";
  (void)version_number(huge);
  EXPECT_EQ(version_number("99999999999999999999"), 0);  // does not fit: counts 0
}

TEST(TimeBasedTest, FifteenBitsAndDefinedBeforeEpoch) {
  EXPECT_LT(time_based_u15(), 32768u);
  EXPECT_EQ(time_based_u15_at(std::chrono::nanoseconds(-5)), 0u);
  // x = 1; x ^= x << 13 -> 0x2001; x ^= x >> 7 -> 0x2041.
  EXPECT_EQ(time_based_u15_at(std::chrono::nanoseconds(1)), 0x2041u);
}

TEST(CustomIdTest, Table) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"abcdef", true},
      {"abcde", false},
      {"abcdefghijklmno", true},
      {"abcdefghijklmnop", true},
      {"abcdefghijklmnopq", false},
      {"1abcdef", false},
      {"ab_c-de", true},
      {"abc def", false},
      {"abcd\xc3\xa9"
       "f",
       true},
      {"abc\xff"
       "def",
       false},
      {"abc\xc1\x81"  // an overlong "A"
       "def",
       false},
      {"abc\xed\xa0\x80"  // a surrogate
       "def",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_custom_id(c.id), c.valid) << c.id;
}

TEST(IdNumberTest, FromAddress) {
  EXPECT_EQ(id_number_from_mac({0x00, 0x11, 0x22, 0xAB, 0xCD, 0xEF}), 0x02ABCDEFu);
  EXPECT_EQ(id_number_from_mac({0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}), 536870911u);
}

class HostnameIdTest : public testing::ConfigFixture {};

TEST_F(HostnameIdTest, OnlyExactYEnablesHostName) {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  std::string expected = name;
  std::replace(expected.begin(), expected.end(), ' ', '-');
  builtin_settings().insert("allow-hostname-as-id", "Y");
  EXPECT_EQ(gen_id().value_or(""), expected);
  for (const char* v : {"y", "Yes"}) {
    builtin_settings().insert("allow-hostname-as-id", v);
    auto id = gen_id();
    if (id) {
      EXPECT_EQ(id->find_first_not_of("0123456789"), std::string::npos) << *id;
    }
  }
}

TEST_F(HostnameIdTest, SetIdWritesOnlyOnChange) {
  set_id("abcdef1");
  auto before = read("");
  set_id("abcdef1");
  EXPECT_EQ(read(""), before);
  EXPECT_EQ(get_id(), "abcdef1");
}

TEST(PeerFilesTest, NamesAndFilters) {
  test_support::TempDir dir;
  auto touch = [&](const std::string& name) {
    std::ofstream(dir.path() / name) << "x";
    return dir.path() / name;
  };
  std::vector<std::filesystem::path> entries = {
      touch("base64_YWJj.toml"), touch("123456789.toml"),    touch("other.txt"), touch(".toml"),
      touch("base64_@@.toml"),   dir.path() / "missing.toml"};
  std::filesystem::create_directory(dir.path() / "sub.toml");
  entries.push_back(dir.path() / "sub.toml");
  auto files = list_peer_files(entries);
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"abc", "123456789", ""}));
  EXPECT_TRUE(files[0].modified.has_value());
  auto only = list_peer_files(entries, std::vector<std::string>{"abc"});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].path, entries[0]);
}

}  // namespace
}  // namespace vqz_common::config

namespace vqz_common::config {
namespace {

TEST(CommandTest, FindAndRunThroughShell) {
  EXPECT_EQ(find_command_path("sh").front(), '/');
  EXPECT_EQ(find_command_path("no-such-program-here"), "no-such-program-here");
  EXPECT_EQ(run_shell_command("printf 'a\\n\\n'").value_or("?"), "a\n");
  EXPECT_EQ(random_string(12, "ab").find_first_not_of("ab"), std::string::npos);
  EXPECT_EQ(random_string(12, "ab").size(), 12u);
}

}  // namespace
}  // namespace vqz_common::config
