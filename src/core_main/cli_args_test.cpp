#include "src/core_main/cli_args.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace libquorvane::core_main {
namespace {

using Args = std::vector<std::string>;

TEST(CliArgsTest, LeadingFlagsGoWhereverTheyStand) {
  auto c = remove_leading_flags(
      {"--connect", "--elevate", "123", "--no-server", "--quick_support", "--run-as-system"});
  EXPECT_EQ(c.args, (Args{"--connect", "123"}));
  EXPECT_TRUE(c.no_server);
  EXPECT_FALSE(remove_leading_flags({"--elevate"}).no_server);
  EXPECT_TRUE(remove_leading_flags({"--elevate"}).args.empty());
}

TEST(CliArgsTest, ReplacementParameter) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"123", 123u},      {"+123", 123u}, {"4294967295", 4294967295u},
      {"4294967296", {}}, {"+", {}},      {"-", {}},
      {"-1", {}},         {"", {}},       {"12a", {}},
      {" 12", {}},        {"00042", 42u},
  };
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_replace_pid(text), pid) << text;
}

TEST(CliArgsTest, OnlyTheFirstReplacementArgumentIsTaken) {
  Args args{"--internal-replace=abc", "--cm", "--internal-replace=7"};
  auto r = take_replace_argument(args);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.pid);
  EXPECT_EQ(args, (Args{"--cm", "--internal-replace=7"}));
  r = take_replace_argument(args);
  EXPECT_EQ(r.pid, 7u);
  EXPECT_EQ(args, (Args{"--cm"}));
  EXPECT_FALSE(take_replace_argument(args).found);
}

TEST(CliArgsTest, ReplacementWaitGivesUpAfterAHundredTests) {
  int tests = 0;
  int sleeps = 0;
  bool ended = wait_for_replaced_process(
      5, 100, std::chrono::milliseconds(100),
      [&](uint32_t) {
        ++tests;
        return true;
      },
      [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d, std::chrono::milliseconds(100));
        ++sleeps;
      });
  EXPECT_FALSE(ended);
  EXPECT_EQ(tests, 100);
  EXPECT_EQ(sleeps, 99);
  tests = 0;
  EXPECT_TRUE(wait_for_replaced_process(
      5, 100, std::chrono::milliseconds(100), [&](uint32_t) { return ++tests < 3; },
      [](std::chrono::milliseconds) {}));
  EXPECT_EQ(tests, 3);
}

// "+123" names process 123, which the wait asks /proc about; a process that stays (this one)
// is given up on after the tests, one that is gone ends the wait at once.
TEST(CliArgsTest, TheReplacementWaitAsksAboutTheNamedProcess) {
  Args args{"--cm", "--internal-replace=+123"};
  const auto r = take_replace_argument(args);
  EXPECT_EQ(args, Args{"--cm"});
  ASSERT_EQ(r.pid, 123u);
  std::vector<uint32_t> asked;
  wait_for_replaced_process(
      *r.pid, 3, std::chrono::milliseconds(1),
      [&](uint32_t pid) {
        asked.push_back(pid);
        return true;
      },
      [](std::chrono::milliseconds) {});
  EXPECT_EQ(asked, (std::vector<uint32_t>{123, 123, 123}));
  EXPECT_FALSE(wait_for_replaced_process(static_cast<uint32_t>(::getpid()), 3,
                                         std::chrono::milliseconds(1)));
  EXPECT_TRUE(wait_for_replaced_process(4294967295u, 3, std::chrono::milliseconds(1)));
}

TEST(CliArgsTest, LogNames) {
  EXPECT_EQ(log_name_for({}), "");
  EXPECT_EQ(log_name_for({"--server"}), "server");
  EXPECT_EQ(log_name_for({"--cm", "--portable-service-shmem-name=x"}), "portable-service");
  EXPECT_EQ(log_name_for({"--a--b"}), "ab");
  EXPECT_EQ(log_name_for({"-gtk-sudo"}), "");
  EXPECT_EQ(log_name_for({"quorvaneinternal://"}), "");
}

TEST(CliArgsTest, EmptyDeepLinks) {
  EXPECT_TRUE(is_empty_deep_link("quorvaneinternal://", "QuorvaneInternal"));
  EXPECT_TRUE(is_empty_deep_link("quorvaneinternal:////", "QuorvaneInternal"));
  EXPECT_FALSE(is_empty_deep_link("quorvaneinternal://connect/1", "QuorvaneInternal"));
  EXPECT_FALSE(is_empty_deep_link("QuorvaneInternal://", "QuorvaneInternal"));
}

}  // namespace
}  // namespace libquorvane::core_main
