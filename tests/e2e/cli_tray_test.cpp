// The tray as a process of the program ("--tray") on an X display and a private session bus,
// beside a status area of the test's own (the watcher icons register with): the icon appears
// with its menu, "Open" starts the program, "Stop service" ends the tray where there is no
// service manager, and the built-in settings hide the stop entry or the whole tray.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "tests/e2e/cli_support.h"
#include "tests/support/dbus_session.h"
#include "tests/support/fake_commands.h"
#include "tests/support/status_notifier_watcher.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::StatusNotifierWatcher;
using ::testing::HasSubstr;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = test_support::Xvfb::start();
    ASSERT_TRUE(x) << x.error().message();
    display_ = std::move(*x);
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    auto watcher = StatusNotifierWatcher::start(bus_->address());
    ASSERT_TRUE(watcher) << watcher.error().message();
    watcher_ = std::move(*watcher);
    program_ = cli_e2e::copy_program(dir_.path(), cli_e2e::kTestKeysProgram);
  }

  // custom.txt beside the program, signed with the key the program is handed.
  void builtin_settings(const std::string& json) {
    ASSERT_TRUE(base::write_file_atomic(dir_.path() / "custom.txt", signer_.sign(json)));
  }

  // "--tray" in the background, in its own namespaces, reaching the display and the bus.
  void start_tray() {
    base::ProcessOptions options;
    options.env = home_.env();
    for (const auto& [k, v] : display_->env()) options.env[k] = v;
    for (const auto& [k, v] : bus_->env()) options.env[k] = v;
    options.env["PATH"] = fakes_.path_env();
    options.env["TMPDIR"] = "/tmp";
    options.env["XDG_RUNTIME_DIR"] = home_.root().string();
    // No accessibility bus runs on the test's bus: the toolkit's bridge would wait for one at
    // start, long on a loaded machine, before the tray shows.
    options.env["NO_AT_BRIDGE"] = "1";
    options.env["QUORVANE_CUSTOM_CLIENT_KEY"] = signer_.public_key();
    options.unset_env = {"APPDIR", "WAYLAND_DISPLAY", "QUORVANE_CUSTOM_SERVER_KEY"};
    auto keep = e2e_tmp::kept_under_tmp({program_, bus_->socket_path(), fakes_.bin_dir()});
    keep.push_back("/tmp/.X11-unix");
    test_support::NamespaceSetup setup(cli_e2e::kProgramNamespaces);
    setup.private_tmp(keep).hardware_address();
    auto child = test_support::spawn_in_namespaces(setup, {program_.string(), "--tray"}, options);
    ASSERT_TRUE(child) << child.error().message();
    tray_ = std::move(*child);
  }

  // The tray's exit status once it ended by itself within `timeout`.
  std::optional<int> exit_status(std::chrono::seconds timeout) {
    if (!test_support::wait_until([&] { return !tray_.running(); }, timeout, 50ms))
      return std::nullopt;
    auto status = tray_.stop();
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  // The icon's menu once it is served: the indicator library registers the icon and exports
  // its menu each on a bus connection of its own, so the menu may follow the icon.
  std::vector<StatusNotifierWatcher::MenuEntry> menu(const StatusNotifierWatcher::Item& item) {
    auto entries = watcher_->menu(item);
    test_support::wait_until(
        [&] {
          entries = watcher_->menu(item);
          return entries && !entries->empty();
        },
        30s, 50ms);
    EXPECT_TRUE(entries) << entries.error().message();
    return entries ? *entries : std::vector<StatusNotifierWatcher::MenuEntry>{};
  }

  std::vector<std::string> labels(const StatusNotifierWatcher::Item& item) {
    std::vector<std::string> out;
    for (const auto& e : menu(item))
      if (e.visible) out.push_back(e.label);
    return out;
  }

  int entry_id(const StatusNotifierWatcher::Item& item, const std::string& label) {
    for (const auto& e : menu(item))
      if (e.label == label) return e.id;
    ADD_FAILURE() << "no entry " << label;
    return -1;
  }

  std::unique_ptr<test_support::Xvfb> display_;
  std::unique_ptr<test_support::DbusSession> bus_;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
  test_support::TempHome home_;
  test_support::TempDir dir_;
  test_support::FakeCommands fakes_;
  cli_e2e::TestSigner signer_;
  fs::path program_;
  test_support::ChildProcess tray_;
};

TEST_F(TrayTest, TheIconShowsOpenAndStopAndOpenStartsTheProgram) {
  builtin_settings("{}");
  start_tray();
  auto item = watcher_->wait_item(60s);
  ASSERT_TRUE(item) << "no icon registered";
  EXPECT_EQ(labels(*item), (std::vector<std::string>{"Open", "Stop service"}));
  auto theme = watcher_->item_property(*item, "IconThemePath");
  ASSERT_TRUE(theme) << theme.error().message();
  EXPECT_FALSE(theme->empty());

  // "Open" starts the program without arguments: the main window's process, which without a
  // display (and without the engine beside the program's copy) ends with the engine's failure,
  // logged under the same HOME.
  const std::string started = "Command failed: ";
  ASSERT_TRUE(watcher_->click(*item, entry_id(*item, "Open")));
  EXPECT_TRUE(test_support::wait_until(
      [&] { return cli_e2e::all_logs(home_.home()).find(started) != std::string::npos; }, 30s,
      100ms))
      << cli_e2e::all_logs(home_.home());
  EXPECT_FALSE(exit_status(0s)) << "the tray ended";
}

TEST_F(TrayTest, StopServiceWithoutAServiceManagerEndsTheTrayWithZero) {
  builtin_settings("{}");
  fakes_.add("which", test_support::FakeBehaviour::answers("", 1));
  start_tray();
  auto item = watcher_->wait_item(60s);
  ASSERT_TRUE(item) << "no icon registered";
  ASSERT_TRUE(watcher_->click(*item, entry_id(*item, "Stop service")));
  EXPECT_EQ(exit_status(30s), 0);
  EXPECT_EQ(fakes_.calls("which"), (std::vector<std::vector<std::string>>{{"systemctl"}}));
}

TEST_F(TrayTest, HideStopServiceLeavesOnlyOpen) {
  builtin_settings(R"({"override-settings": {"hide-stop-service": "Y"}})");
  start_tray();
  auto item = watcher_->wait_item(60s);
  ASSERT_TRUE(item) << "no icon registered";
  EXPECT_EQ(labels(*item), (std::vector<std::string>{"Open"}));
}

TEST_F(TrayTest, HideTrayEndsAtOnceWithoutAnIcon) {
  builtin_settings(R"({"override-settings": {"hide-tray": "Y"}})");
  start_tray();
  EXPECT_EQ(exit_status(30s), 0);
  EXPECT_FALSE(watcher_->wait_item(0ms));
}

}  // namespace
