// unit
#include "src/ui/main_window_install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_locale.h"

namespace libquorvane::ui {
namespace {

namespace config = vqz_common::config;
using vqz_common::log::LogCapture;

PlatformInstallationDeps with_argv(std::vector<std::string> argv) {
  PlatformInstallationDeps deps;
  deps.argv = std::move(argv);
  return deps;
}
PlatformInstallationDeps with_end(ProcessEnd* end) {
  PlatformInstallationDeps deps;
  deps.end = end;
  return deps;
}
PlatformInstallationDeps with_host(HostFacts* host) {
  PlatformInstallationDeps deps;
  deps.host = host;
  return deps;
}

class RecordingEnd final : public ProcessEnd {
 public:
  void end_process(int status) override { ended.push_back(status); }
  std::vector<int> ended;
};

class PlatformInstallationTest : public config::testing::ConfigFixture {
 protected:
  // The program's stand-in: a fake command that records the arguments it was started with.
  PlatformInstallation install(bool start_fails = false) {
    PlatformInstallationDeps deps;
    deps.end = &end_;
    deps.spawn = [this, start_fails](const std::vector<std::string>& args) -> base::Result<pid_t> {
      std::vector<std::string> argv{
          (start_fails ? fakes_.bin_dir() / "missing" : program_).string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto pid = base::spawn_process(argv);
      if (pid) ::waitpid(*pid, nullptr, 0);  // the fake has recorded its call once it ended
      return pid;
    };
    return PlatformInstallation(std::move(deps));
  }
  test_support::FakeCommands fakes_;
  std::filesystem::path program_ = fakes_.add("pelvantor");
  RecordingEnd end_;
};

TEST_F(PlatformInstallationTest, RestartsInTheInstallerOrWithoutInstalling) {
  const std::vector<std::pair<void (PlatformInstallation::*)() const, std::string>> cases = {
      {&PlatformInstallation::goto_install, "--install"},
      {&PlatformInstallation::run_without_install, "--noinstall"},
  };
  for (const auto& [method, role] : cases) {
    auto i = install();
    (i.*method)();
    ASSERT_FALSE(fakes_.calls("pelvantor").empty());
    EXPECT_EQ(fakes_.calls("pelvantor").back(), std::vector<std::string>{role});
    EXPECT_EQ(end_.ended, std::vector<int>{0}) << role;
    end_.ended.clear();
  }
  install().update_me("/any/path");
  EXPECT_EQ(fakes_.calls("pelvantor").back(), std::vector<std::string>{"--install"});
  EXPECT_EQ(end_.ended, std::vector<int>{0});
}

TEST_F(PlatformInstallationTest, AFailedStartIsLoggedAndTheWindowStays) {
  LogCapture::get().clear();
  auto i = install(/*start_fails=*/true);
  i.goto_install();
  i.update_me("");
  i.run_without_install();
  EXPECT_TRUE(end_.ended.empty());
  const auto lines = LogCapture::get().take_with_levels();
  EXPECT_EQ(LogCapture::count(lines, "error Failed to start the program with --install: "), 2u);
  EXPECT_EQ(LogCapture::count(lines, "error Failed to start the program with --noinstall: "), 1u);
  // Without a way to start the program at all, the same.
  PlatformInstallation bare(with_end(&end_));
  bare.goto_install();
  EXPECT_TRUE(end_.ended.empty());
}

TEST(PlatformInstallationUpdateUrl, VersionAndStorePath) {
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"https://example.org/releases/tag/1.4.2", "1.4.2"},
      {"https://example.org/releases/tag/1.4.2///", "1.4.2"},
      {"1.4.2", "1.4.2"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [url, version] : versions)
    EXPECT_EQ(PlatformInstallation::version_of_update_url(url), version) << url;
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"https://example.org/releases/tag/1.4.2", "/tmp/1.4.2.deb"},
      {"https://example.org/releases/tag/1.4.2/", "/tmp/Quorvane.deb"},
      {"", "/tmp/Quorvane.deb"},
      {"pkg", "/tmp/pkg.deb"},
  };
  for (const auto& [url, path] : paths)
    EXPECT_EQ(PlatformInstallation::store_path_of_update_url(url, "/tmp", "Quorvane"), path) << url;
}

TEST_F(PlatformInstallationTest, RunWithoutInstallIsOfferedOnlyToAnInstaller) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"C:\\Downloads\\Quorvane-Install.EXE"}, true},
      {{"/tmp/quorvaneinstall.exe"}, true},
      {{"/tmp/quorvaneinstall.exe", "--noinstall"}, false},
      {{"/usr/bin/pelvantor"}, false},
      {{"install.exe.bak"}, false},
      {{}, false},
  };
  for (const auto& [argv, shown] : cases) {
    PlatformInstallation i(with_argv(argv));
    EXPECT_EQ(i.show_run_without_install(), shown) << (argv.empty() ? "" : argv[0]);
  }
  config::custom_client_settings().insert("disable-installation", "Y");
  EXPECT_FALSE(PlatformInstallation(with_argv({"install.exe"})).show_run_without_install());
}

// The main window runs in the user's locale, where a Turkish tolower keeps the "I".
TEST_F(PlatformInstallationTest, InstallerNameInCapitalsInATurkishLocale) {
  test_support::ScopedLocale turkish("tr_TR");
  if (!turkish.unavailable_reason().empty()) GTEST_SKIP() << turkish.unavailable_reason();
  EXPECT_TRUE(PlatformInstallation(with_argv({"C:\\Downloads\\Quorvane-Install.EXE"}))
                  .show_run_without_install());
}

// Whether it runs installed is the host's answer.
TEST_F(PlatformInstallationTest, InstalledAsTheHostSays) {
  class Installed final : public HostFacts {
   public:
    bool installed_location() override { return true; }
    bool outgoing_only() override { return false; }
    bool incoming_only() override { return false; }
  } installed;
  EXPECT_FALSE(PlatformInstallation(PlatformInstallationDeps{}).is_installed());
  EXPECT_TRUE(PlatformInstallation(with_host(&installed)).is_installed());
}

}  // namespace
}  // namespace libquorvane::ui
