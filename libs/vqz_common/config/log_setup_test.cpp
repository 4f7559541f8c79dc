#include "libs/vqz_common/config/log_setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "libs/base/platform/proc_snapshot.h"
#include "libs/base/platform/user_database.h"
#include "libs/base/process.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/log/log.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;

// The set-up is once per process, so each case runs in a fresh copy of this program started
// under another name. The copy does its work before main and exits.
constexpr const char* kProbeRole = "PELVANTOR_LOG_PROBE_ROLE";
constexpr const char* kProbeHome = "PELVANTOR_LOG_PROBE_HOME";

[[maybe_unused]] const bool probe_ran = [] {
  if (const char* as_nobody = std::getenv(kProbeHome)) {
    if (*as_nobody == '1' && ::setresuid(65534, 65534, 65534) != 0) std::exit(3);
    std::cout << get_home().string() << std::flush;
    std::exit(0);
  }
  const char* role = std::getenv(kProbeRole);
  if (role == nullptr) return false;
  std::atomic<int> installed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (init_log(role)) ++installed;
    });
  for (auto& t : threads) t.join();
  bool later = init_log("other") != nullptr;
  LOG_DEBUG("libquorvane::server::connection", "own debug {}", 1);
  LOG_TRACE("libquorvane::server::connection", "own trace");
  LOG_DEBUG("tls", "tls debug");
  LOG_WARN("tls", "tls warn");
  std::cout << "installed=" << installed.load() << " later=" << later
            << " folder=" << log_path().string() << std::flush;
  std::exit(0);
}();

struct Probe {
  std::string out;
  fs::path log_folder;
};

class LogSetupTest : public ::testing::Test {
 protected:
  // Runs this program as `name` with the given role and filter (null: unset).
  Probe run(const std::string& name, const std::string& role, const char* filter) {
    fs::path link = home_.root() / name;
    std::error_code ec;
    fs::create_symlink(base::platform::own_executable().value(), link, ec);
    base::ProcessOptions options;
    options.env = home_.env();
    options.env[kProbeRole] = role;
    if (filter)
      options.env["QUORVANE_LOG"] = filter;
    else
      options.unset_env.push_back("QUORVANE_LOG");
    options.timeout = std::chrono::seconds(20);
    auto result = base::run_process({link.string()}, options);
    EXPECT_TRUE(result && result->success()) << (result ? result->err : result.error().message());
    Probe probe;
    if (result) probe.out = result->out;
    probe.log_folder = home_.home() / ".local/share/logs/Quorvane";
    return probe;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  test_support::TempHome home_;
};

TEST_F(LogSetupTest, ServerRoleWritesIntoItsFolderWithDefaultFilterAndInstallsOnce) {
  auto probe = run("probe.bin", "server", nullptr);
  EXPECT_EQ(probe.out, "installed=1 later=0 folder=" + probe.log_folder.string());
  auto file = probe.log_folder / "server" / "probe_rCURRENT.log";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(probe.log_folder / "other"));
  std::string text = read(file);
  EXPECT_NE(text.find("] DEBUG ["), std::string::npos) << text;
  EXPECT_NE(text.find("log_setup_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("] own debug 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("own trace"), std::string::npos) << text;
  EXPECT_EQ(text.find("tls debug"), std::string::npos) << text;
  EXPECT_NE(text.find("] WARN ["), std::string::npos) << text;
  EXPECT_NE(text.find("tls warn"), std::string::npos) << text;
  EXPECT_EQ(text.find("libquorvane::server"), std::string::npos) << "targets are not written";
}

TEST_F(LogSetupTest, EmptyRoleWritesDirectlyIntoTheLogFolder) {
  auto probe = run("pelvantor", "", nullptr);
  EXPECT_TRUE(fs::exists(probe.log_folder / "pelvantor_rCURRENT.log"));
}

TEST_F(LogSetupTest, FilterFromTheEnvironmentReplacesTheDefault) {
  auto probe = run("pelvantor", "cm", "warn,libquorvane::server=trace");
  std::string text = read(probe.log_folder / "cm" / "pelvantor_rCURRENT.log");
  EXPECT_NE(text.find("own trace"), std::string::npos) << text;
  EXPECT_NE(text.find("tls warn"), std::string::npos) << text;
  EXPECT_EQ(text.find("tls debug"), std::string::npos) << text;
}

TEST_F(LogSetupTest, FilterThatIsNotUtf8FallsBackToTheDefault) {
  auto probe = run("pelvantor", "tray", "trace\xff\xfe");
  std::string text = read(probe.log_folder / "tray" / "pelvantor_rCURRENT.log");
  EXPECT_NE(text.find("own debug"), std::string::npos) << text;
  EXPECT_EQ(text.find("own trace"), std::string::npos) << text;
  EXPECT_EQ(text.find("tls debug"), std::string::npos) << text;
}

TEST_F(LogSetupTest, InvalidFilterLeavesTheProcessWithoutALog) {
  auto probe = run("pelvantor", "server", "debug,tls=noisy");
  EXPECT_EQ(probe.out, "installed=0 later=0 folder=" + probe.log_folder.string());
  EXPECT_FALSE(fs::exists(probe.log_folder / "server"));
}

TEST_F(LogSetupTest, RoleCannotLeadOutOfTheLogFolder) {
  auto probe = run("pelvantor", "x=/../../escaped", nullptr);
  EXPECT_TRUE(fs::exists(probe.log_folder / "x=_.._.._escaped" / "pelvantor_rCURRENT.log"));
  EXPECT_FALSE(fs::exists(home_.home() / ".local/share/escaped"));
  run("pelvantor", "..", nullptr);
  EXPECT_TRUE(fs::exists(probe.log_folder / "_.." / "pelvantor_rCURRENT.log"));
}

TEST_F(LogSetupTest, HomeFallsBackToThePasswordEntry) {
  auto entry = base::platform::user_by_uid(::getuid());
  ASSERT_TRUE(entry);
  ::setenv("HOME", "", 1);
  EXPECT_EQ(get_home(), config::patch_root_home(entry->home));
  ::unsetenv("HOME");
  EXPECT_EQ(get_home(), config::patch_root_home(entry->home));
  ::setenv("HOME", home_.home().c_str(), 1);
  EXPECT_EQ(get_home(), home_.home());
  EXPECT_EQ(log_path(), home_.home() / ".local/share/logs/Quorvane");
  EXPECT_TRUE(fs::is_directory(log_path()));
}

TEST_F(LogSetupTest, RootHomeHandedToAnotherUserBecomesThatUsersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as another user";
  base::ProcessOptions options;
  options.env = {{"HOME", "/root"}, {kProbeHome, "1"}};
  auto result = base::run_process({base::platform::own_executable().value().string()}, options);
  ASSERT_TRUE(result && result->success()) << (result ? result->err : result.error().message());
  auto nobody = base::platform::user_by_uid(65534);
  ASSERT_TRUE(nobody);
  EXPECT_EQ(result->out, nobody->home);
}

}  // namespace
}  // namespace vqz_common::config
