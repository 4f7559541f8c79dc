#include "tests/support/fake_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "libs/base/process.h"

namespace test_support {
namespace {

using Calls = std::vector<std::vector<std::string>>;

TEST(FakeCommandsTest, FakeAnswersAsScriptedAndRecordsArgumentsExactly) {
  FakeCommands fakes;
  fakes.add("systemctl", FakeBehaviour::answers("active\n", 3, "warn: x\n"));
  base::ProcessOptions options;
  options.env = fakes.env();
  const std::vector<std::string> odd = {"is-active",       "",         "two words",
                                        "line\nbreak",     "'quote\"", "$(touch nope)",
                                        "\xc3\xa4-umlaut", "12:34"};
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), odd.begin(), odd.end());
  auto run = base::run_process(argv, options);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "active\n");
  EXPECT_EQ(run->err, "warn: x\n");
  ASSERT_TRUE(base::run_process({"systemctl"}, options));
  EXPECT_EQ(fakes.calls("systemctl"), (Calls{odd, {}}));
  EXPECT_TRUE(fakes.calls("pkexec").empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "nope"));
}

TEST(FakeCommandsTest, ScriptSeesArgumentsAndSetsTheStatus) {
  FakeCommands fakes;
  fakes.add("whoami", FakeBehaviour::runs("echo \"user-$1\"; [ \"$2\" = fail ] && exit 7; exit 0"));
  base::ProcessOptions options;
  options.env = fakes.env();
  auto ok = base::run_process({"whoami", "alice"}, options);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->out, "user-alice\n");
  EXPECT_EQ(ok->exit_code, 0);
  auto fail = base::run_process({"whoami", "bob", "fail"}, options);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->exit_code, 7);
  EXPECT_EQ(fakes.calls("whoami"), (Calls{{"alice"}, {"bob", "fail"}}));
}

TEST(FakeCommandsTest, InstalledPathReachesInheritingCodeAndIsRestored) {
  std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  {
    FakeCommands fakes;
    fakes.add("loginctl", FakeBehaviour::answers("fake\n"));
    fakes.install_path();
    EXPECT_EQ(base::find_executable("loginctl"), (fakes.bin_dir() / "loginctl").string());
    auto run = base::run_process({"loginctl"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "fake\n");
  }
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", before);
}

TEST(FakeCommandsTest, ConcurrentCallsAreEachRecordedWhole) {
  FakeCommands fakes;
  fakes.add("sudo");
  base::ProcessOptions options;
  options.env = fakes.env();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        (void)base::run_process({"sudo", "call", std::to_string(t * 10 + i)}, options);
    });
  for (auto& t : threads) t.join();
  auto calls = fakes.calls("sudo");
  ASSERT_EQ(calls.size(), 40u);
  std::set<std::string> seen;
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "call");
    seen.insert(c[1]);
  }
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace test_support
