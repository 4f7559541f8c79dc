#include "src/main/main_window_install_wiring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "src/internal_relay/relay_state.h"
#include "src/ipc/fake_ipc_handler_services.h"
#include "src/ipc/ipc_server_fixture.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
namespace relay = libquorvane::internal_relay;
using test_support::FakeBehaviour;
using test_support::FakeCommands;

// Local options in memory; an empty value removes the key.
struct MemoryOptions final : pixora::wayland::LocalOptions {
  std::string get_local_option(const std::string& key) override {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  void set_local_option(const std::string& key, const std::string& value) override {
    if (value.empty())
      values.erase(key);
    else
      values[key] = value;
  }
  std::map<std::string, std::string> values;
};

constexpr const char* kHighlight = "internal-highlight-cursor";

TEST(MainWindowServerNoticesTest, KeepsTheHostStatusAndTheSessionCount) {
  MainWindowServerNotices notices;
  EXPECT_EQ(notices.internal_host_status(), "");
  notices.host_status(R"({"service":true,"privilege":"system","version":"1.12.2"})");
  const std::string shown =
      R"({"other_session":false,"password":false,"privilege":"system","service":true,)"
      R"("version":"1.12.2"})";
  EXPECT_EQ(notices.internal_host_status(), shown);
  notices.host_status("not json");
  notices.connection_lost();
  EXPECT_EQ(notices.internal_host_status(), shown);

  const std::vector<std::pair<std::string, std::int32_t>> counts = {{"3", 3},
                                                                    {"0", 0},
                                                                    {"", 0},
                                                                    {"2x", 0},
                                                                    {"-1", -1},
                                                                    {"99999999999", 0},
                                                                    {" 4", 0},
                                                                    {"+5", 5},
                                                                    {"+-5", 0},
                                                                    {"+", 0},
                                                                    {"-2147483648", INT32_MIN}};
  for (const auto& [text, count] : counts) {
    notices.session_count(text);
    EXPECT_EQ(notices.internal_session_count(), count) << text;
  }
}

class ProgramMainWindowInstallTest : public ::testing::Test {
 protected:
  MainWindowInstallDeps deps() {
    auto d = program_main_window_install_deps(notices_, &exit_on_ipc_close_);
    d.service.unit_file = dir_.path() / "pelvantor.service";
    d.service.program_folder = dir_.path() / "opt";
    d.service.pkexec = (fakes_.bin_dir() / "pkexec").string();
    d.service.run_systemctl = [](const std::vector<std::string>&) { return false; };
    d.service.temp_root = dir_.path();
    d.service.send_server_option = [this](const std::string& key, const std::string& value) {
      sent_.emplace_back(key, value);
      return base::Result<void>{};
    };
    return d;
  }

  test_support::TempDir dir_;
  FakeCommands fakes_;
  MainWindowServerNotices notices_;
  std::atomic<bool> exit_on_ipc_close_{true};
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST_F(ProgramMainWindowInstallTest, TheHandlersReachTheServiceOperations) {
  fakes_.add("pkexec", FakeBehaviour::answers(R"({"error":"Nein.","success":false})"
                                              "\n"));
  ProgramMainWindowInstall install(deps());
  install.run_internal_service_operation(7);  // no such operation
  EXPECT_EQ(install.get_internal_service_result(), "");
  install.run_internal_service_operation(1);
  // The operation's thread is quick but a loaded machine is slow: no bound on the wait here.
  while (install.get_internal_service_result() == "pending")
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(install.get_internal_service_result(),
            "Der Dienstvorgang ist fehlgeschlagen. Ursache: Nein.");
  EXPECT_TRUE(exit_on_ipc_close_);
  const auto calls = fakes_.calls("pkexec");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(), "--internal-service-operation=replace");

  EXPECT_EQ(install.get_internal_service_state(),
            "error:Auf diesem Rechner fehlt systemd. Der Pelvantordienst setzt systemd voraus.");
  EXPECT_FALSE(install.is_internal_service_installed());
  EXPECT_FALSE(install.needs_internal_service_upgrade());
  std::ofstream(dir_.path() / "pelvantor.service") << "[Unit]\n";
  EXPECT_TRUE(install.is_internal_service_installed());
  EXPECT_TRUE(install.needs_internal_service_upgrade());
  // No program folder: the restart is refused with the system's reason.
  EXPECT_EQ(install.restart_internal_service_ui(), "No such file or directory");

  install.end_internal_sessions();
  EXPECT_EQ(sent_,
            (std::vector<std::pair<std::string, std::string>>{{"internal-end-sessions", ""}}));
  notices_.session_count("2");
  EXPECT_EQ(install.get_internal_session_count(), 2);
  EXPECT_EQ(install.get_internal_host_status(), "");

  EXPECT_FALSE(install.is_internal_cursor_highlight());
}

// Without the system service the highlight is this process's own, and it keeps the switch.
TEST_F(ProgramMainWindowInstallTest, WithoutTheServiceTheHighlightIsDrawnHere) {
  MemoryOptions options;
  std::vector<bool> started;
  std::vector<std::vector<std::string>> asked;
  auto d = deps();
  d.service.run_systemctl = [&asked](const std::vector<std::string>& args) {
    asked.push_back(args);
    return false;
  };
  d.start_highlight = [&](bool on) {
    started.push_back(on);
    options.set_local_option(kHighlight, on ? "Y" : "");
  };
  d.highlight_options = &options;
  ProgramMainWindowInstall install(std::move(d));
  install.set_internal_cursor_highlight(true);
  EXPECT_TRUE(install.is_internal_cursor_highlight());
  install.set_internal_cursor_highlight(false);
  EXPECT_FALSE(install.is_internal_cursor_highlight());
  EXPECT_EQ(started, (std::vector<bool>{true, false}));
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>(
                       2, std::vector<std::string>{"is-active", "--quiet", "pelvantor.service"})));
  EXPECT_TRUE(sent_.empty());
  // Only "Y" is on.
  options.values[kHighlight] = "y";
  EXPECT_FALSE(install.is_internal_cursor_highlight());
}

// The page's update handlers work on the process's one update state; an installation whose
// program folder cannot be found ends with the error shown once and the update offered again.
TEST_F(ProgramMainWindowInstallTest, TheUpdateHandlersReachTheProcessUpdateState) {
  auto d = deps();
  d.update.paths.unit_file = dir_.path() / "pelvantor.service";
  d.update.paths.appimage = [] { return std::optional<std::string>(); };
  d.update.paths.executable = [] { return base::Result<fs::path>(fs::path("/")); };
  d.update.paths.temp_root = dir_.path();
  // No key: the check offers nothing and asks no server.
  d.update.public_key.clear();
  ProgramMainWindowInstall install(d);
  EXPECT_EQ(install.get_internal_version(), "1.12.2");
  install.check_internal_update();
  EXPECT_EQ(install.get_internal_update_version(), "");
  install.start_internal_update();
  EXPECT_EQ(install.get_internal_update_status(), "");

  auto& state = relay::update_state();
  {
    std::lock_guard lock(state.mutex);
    state.found = relay::UpdateInfo{"1.13", "https://updates.invalid/p", std::string(64, 'a'), 1};
  }
  EXPECT_EQ(install.get_internal_update_version(), "1.13");
  install.start_internal_update();
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (!state.install_running) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(install.take_internal_update_error(),
            "Das Update auf Version 1.13 ist fehlgeschlagen. Der Programmordner wurde nicht "
            "gefunden.");
  EXPECT_EQ(install.take_internal_update_error(), "");
  EXPECT_EQ(install.get_internal_update_status(), "");
  EXPECT_EQ(install.get_internal_update_version(), "1.13");
}

TEST_F(ProgramMainWindowInstallTest, ThePortalHelperRunsTheProgramItselfOutsideAnAppImage) {
  test_support::ScopedEnv env({}, {"APPIMAGE"});
  const auto helper_program = portal_helper_program(deps().service);
  auto program = helper_program();
  ASSERT_TRUE(program) << program.error().message();
  std::error_code ec;
  EXPECT_EQ(program->first, fs::read_symlink("/proc/self/exe", ec));
  EXPECT_FALSE(program->second);
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  test_support::ScopedEnv appimage(
      std::map<std::string, std::string>{{"APPIMAGE", "/home/ann/Pelvantor.AppImage"}});
  // This test's own folder has no program files to copy.
  auto copied = helper_program();
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().message().find("konnte nicht für den Dienstvorgang kopiert werden"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST(ProgramMainWindowInstallIpcTest, TheServersStatusAndTheEndOfTheSessions) {
  namespace ipc_testing = libquorvane::ipc::testing;
  ipc_testing::IpcConfigFixture fixture;
  test_support::TempDir dir;
  ipc_testing::FakeIpcServices fakes(dir.path() / "events");
  fakes.host.status_json = R"({"service":true,"privilege":"system","version":"1.12.2"})";
  fakes.sessions.sessions = 2;
  ipc_testing::ServerProcess server("", fakes.services());
  ASSERT_TRUE(server.ready());
  MainWindowServerNotices notices;
  ProgramMainWindowInstall install(program_main_window_install_deps(notices, nullptr));

  // The window's status loop hands the server's reports to the handlers.
  libquorvane::ui_interface::UiState state;
  libquorvane::ui_interface::UiRequestChannel requests(state, notices, base::system_clock());
  requests.ensure_started();
  for (int i = 0; i < 600 && install.get_internal_session_count() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(install.get_internal_session_count(), 2);
  EXPECT_EQ(install.get_internal_host_status(),
            R"({"other_session":false,"password":false,"privilege":"system","service":true,)"
            R"("version":"1.12.2"})");

  install.end_internal_sessions();
  // The option is sent without an answer: the server may take a moment to act on it.
  for (int i = 0; i < 600 && fakes.events.lines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fakes.events.lines(), std::vector<std::string>{"end-sessions"});
}

// While the system service runs, the switch is kept here and the server process switches its
// highlight; when no server takes the request, the window shows why.
TEST(ProgramMainWindowInstallIpcTest, WithTheServiceTheServerProcessSwitchesTheHighlight) {
  namespace ipc_testing = libquorvane::ipc::testing;
  ipc_testing::IpcConfigFixture fixture;
  test_support::TempDir dir;
  ipc_testing::FakeIpcServices fakes(dir.path() / "events");
  auto server = std::make_unique<ipc_testing::ServerProcess>("", fakes.services());
  ASSERT_TRUE(server->ready());
  MainWindowServerNotices notices;
  MemoryOptions options;
  std::vector<bool> here;
  auto d = program_main_window_install_deps(notices, nullptr);
  d.service.run_systemctl = [](const std::vector<std::string>& args) {
    return args == std::vector<std::string>{"is-active", "--quiet", "pelvantor.service"};
  };
  d.start_highlight = [&here](bool on) { here.push_back(on); };
  d.highlight_options = &options;
  ProgramMainWindowInstall install(std::move(d));
  relay::set_main_window_error("");

  const auto wait_events = [&](std::size_t count) {
    for (int i = 0; i < 600 && fakes.events.lines().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fakes.events.lines();
  };
  install.set_internal_cursor_highlight(true);
  EXPECT_TRUE(install.is_internal_cursor_highlight());
  EXPECT_EQ(wait_events(1), std::vector<std::string>{"highlight-on"});
  install.set_internal_cursor_highlight(false);
  EXPECT_FALSE(install.is_internal_cursor_highlight());
  EXPECT_FALSE(options.values.contains(kHighlight));
  EXPECT_EQ(wait_events(2), (std::vector<std::string>{"highlight-on", "highlight-off"}));
  EXPECT_TRUE(here.empty());
  EXPECT_EQ(relay::main_window_error(), "");

  server.reset();
  install.set_internal_cursor_highlight(true);
  // The switch was kept before the request failed.
  EXPECT_TRUE(install.is_internal_cursor_highlight());
  const std::string error = relay::main_window_error();
  const std::string prefix = "Die Mausmarkierung konnte nicht geändert werden. Ursache: ";
  EXPECT_TRUE(error.starts_with(prefix)) << error;
  EXPECT_GT(error.size(), prefix.size()) << error;
  EXPECT_TRUE(here.empty());
  relay::set_main_window_error("");
}

}  // namespace
}  // namespace quorvane
