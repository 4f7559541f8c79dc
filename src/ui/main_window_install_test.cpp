// unit
#include "src/ui/main_window_install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/fake_commands.h"

namespace libquorvane::ui {
namespace {

namespace config = vqz_common::config;
using vqz_common::log::LogCapture;

class RecordingEnd final : public ProcessEnd {
 public:
  void end_process(int status) override { ended.push_back(status); }
  std::vector<int> ended;
};

class MainWindowInstallTest : public config::testing::ConfigFixture {
 protected:
  // The program's stand-in: a fake command that records the arguments it was started with.
  MainWindowInstall install(bool start_fails = false) {
    MainWindowInstallDeps deps;
    deps.end = &end_;
    deps.spawn = [this, start_fails](const std::vector<std::string>& args) -> base::Result<pid_t> {
      std::vector<std::string> argv{
          (start_fails ? fakes_.bin_dir() / "missing" : program_).string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto pid = base::spawn_process(argv);
      if (pid) ::waitpid(*pid, nullptr, 0);  // the fake has recorded its call once it ended
      return pid;
    };
    return MainWindowInstall(std::move(deps));
  }
  test_support::FakeCommands fakes_;
  std::filesystem::path program_ = fakes_.add("pelvantor");
  RecordingEnd end_;
};

TEST_F(MainWindowInstallTest, RestartsInTheInstallerOrWithoutInstalling) {
  const std::vector<std::pair<void (MainWindowInstall::*)() const, std::string>> cases = {
      {&MainWindowInstall::goto_install, "--install"},
      {&MainWindowInstall::run_without_install, "--noinstall"},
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

TEST_F(MainWindowInstallTest, AFailedStartIsLoggedAndTheWindowStays) {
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
  MainWindowInstall bare(MainWindowInstallDeps{.end = &end_});
  bare.goto_install();
  EXPECT_TRUE(end_.ended.empty());
}

TEST(MainWindowInstallUpdateUrl, VersionAndStorePath) {
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"https://example.org/releases/tag/1.4.2", "1.4.2"},
      {"https://example.org/releases/tag/1.4.2///", "1.4.2"},
      {"1.4.2", "1.4.2"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [url, version] : versions)
    EXPECT_EQ(MainWindowInstall::version_of_update_url(url), version) << url;
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"https://example.org/releases/tag/1.4.2", "/tmp/1.4.2.deb"},
      {"https://example.org/releases/tag/1.4.2/", "/tmp/Quorvane.deb"},
      {"", "/tmp/Quorvane.deb"},
      {"pkg", "/tmp/pkg.deb"},
  };
  for (const auto& [url, path] : paths)
    EXPECT_EQ(MainWindowInstall::store_path_of_update_url(url, "/tmp", "Quorvane"), path) << url;
}

TEST_F(MainWindowInstallTest, RunWithoutInstallIsOfferedOnlyToAnInstaller) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"C:\\Downloads\\Quorvane-Install.EXE"}, true},
      {{"/tmp/quorvaneinstall.exe"}, true},
      {{"/tmp/quorvaneinstall.exe", "--noinstall"}, false},
      {{"/usr/bin/pelvantor"}, false},
      {{"install.exe.bak"}, false},
      {{}, false},
  };
  for (const auto& [argv, shown] : cases) {
    MainWindowInstall i(MainWindowInstallDeps{.argv = argv});
    EXPECT_EQ(i.show_run_without_install(), shown) << (argv.empty() ? "" : argv[0]);
  }
  config::custom_client_settings().insert("disable-installation", "Y");
  EXPECT_FALSE(
      MainWindowInstall(MainWindowInstallDeps{.argv = {"install.exe"}}).show_run_without_install());
}

TEST_F(MainWindowInstallTest, FixedAnswersAndTheNotBuiltPorts) {
  InternalSessionCount count;
  MainWindowInstall i(MainWindowInstallDeps{.session_count = &count});
  EXPECT_EQ(i.install_path(), "");
  EXPECT_EQ(i.install_options(), "{}");
  EXPECT_FALSE(i.is_installed());
  EXPECT_EQ(i.get_internal_version(), "1.12.2");
  EXPECT_EQ(i.copy_internal_to_desktop(),
            "Diese Funktion gibt es nur in der internen Windows-Fassung.");
  i.check_internal_update();
  i.install_internal_service(true);
  i.start_internal_portal_consent();
  EXPECT_EQ(i.get_internal_update_status(), kNotBuilt);
  EXPECT_EQ(i.get_internal_service_result(), kNotBuilt);
  EXPECT_EQ(i.get_internal_service_state(), "none");
  EXPECT_EQ(i.restart_internal_service_ui(), kNotBuilt);
  EXPECT_EQ(i.get_internal_portal_consent_result(), kNotBuilt);
  EXPECT_FALSE(i.is_internal_service_installed());
  EXPECT_FALSE(i.is_internal_elevated());
  const std::vector<std::pair<std::string, std::int64_t>> counts = {
      {"3", 3},
      {"0", 0},
      {"-1", -1},
      {"-3", -3},
      {"+3", 3},
      {"", 0},
      {"+", 0},
      {"+-3", 0},
      {"++3", 0},
      {" 3", 0},
      {"2x", 0},
      {"\xff", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 0},
      {"99999999999999999999", 0}};
  for (const auto& [text, n] : counts) {
    count.store(text);
    EXPECT_EQ(i.get_internal_session_count(), n) << text;
  }
}

// The service operations by number, as the managed service numbers them.
class RecordingService final : public ManagedService {
 public:
  void check_update() override { calls.push_back("check"); }
  void start_update() override { calls.push_back("update"); }
  std::string update_status() override { return "status"; }
  std::string update_version() override { return "9.9.9"; }
  std::string take_update_error() override { return "error"; }
  void run_service_operation(int operation) override { calls.push_back(std::to_string(operation)); }
  std::string service_result() override { return "pending"; }
  std::string service_state() override { return "installed"; }
  bool needs_service_upgrade() override { return true; }
  bool service_installed() override { return true; }
  std::string restart_ui() override { return ""; }
  std::string host_status() override { return "{\"a\":1}"; }
  void end_sessions() override { calls.push_back("end"); }
  std::vector<std::string> calls;
};

TEST_F(MainWindowInstallTest, ServiceOperationsByNumber) {
  RecordingService service;
  MainWindowInstall i(MainWindowInstallDeps{.service = &service});
  i.install_internal_service(false);
  i.install_internal_service(true);
  i.upgrade_internal_service();
  i.uninstall_internal_service();
  i.check_internal_update();
  i.start_internal_update();
  i.end_internal_sessions();
  EXPECT_EQ(service.calls,
            (std::vector<std::string>{"0", "1", "2", "3", "check", "update", "end"}));
  EXPECT_EQ(i.get_internal_service_result(), "pending");
  EXPECT_EQ(i.get_internal_host_status(), "{\"a\":1}");
  EXPECT_TRUE(i.needs_internal_service_upgrade());
}

}  // namespace
}  // namespace libquorvane::ui
