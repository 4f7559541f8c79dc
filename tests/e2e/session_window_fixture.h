#pragma once

// The program's session window ("--connect ID PASSWORD" and the other session commands) for the
// end-to-end tests: on an Xvfb and a session bus of its own, with a HOME of its own whose settings
// name the test ID server, beside the per-user server it reaches through the test relay.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/x_display.h"
#include "tests/support/dbus_session.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace session_window {

using namespace server_e2e;

// The per-user server with its permanent password, and the session window for it on a display
// and session bus of its own.
class SessionWindowFixture : public headless_e2e::PasswordServerTest {
 protected:
  // The window goes with the server's processes, then its connection, bus and display.
  void TearDown() override {
    PasswordServerTest::TearDown();
    window_ = nullptr;
    window_x_.reset();
    bus_.reset();
    window_display_.reset();
  }

  // The window's display (1920 × 1080) and session bus, which starts no service on a call.
  void start_window_display() {
    test_support::XvfbOptions screen;
    screen.width = 1920;
    screen.height = 1080;
    e2e_x::start_display_and_bus(screen, window_display_, bus_);
  }

  fs::path window_home() const { return home_->root() / "window-home"; }
  // The window's settings folder, with its peers/ below.
  fs::path window_config() const { return window_home() / ".config" / "quorvaneinternal"; }

  // The program with `args` as the session window, on the window's display and bus with its own
  // HOME, whose settings name the test ID server; `env` adds to its environment, and
  // `before_start` prepares the HOME further once the settings are written.
  void start_window(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {},
                    const std::function<void()>& before_start = {}) {
    const fs::path home = window_home();
    fs::create_directories(window_config());
    ASSERT_TRUE(base::write_file_atomic(window_config() / "QuorvaneInternal2.toml",
                                        "[options]\ncustom-rendezvous-server = '" +
                                            rendezvous_->address("rendezvous") + "'\nkey = '" +
                                            rendezvous_->key() + "'\n"));
    std::map<std::string, std::string> all = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", home.string()},
        {"TMPDIR", "/tmp"},
        {"PATH", "/usr/bin:/bin"},
        {"PELVANTOR_TEST_RELAY_SERVER", rendezvous_->address("relay")}};
    all.merge(window_display_->env());
    all.merge(bus_->env());
    all.merge(env);
    if (before_start) before_start();
    if (HasFatalFailure()) return;
    window_ = &start_program(kProgram, args, all);
    ASSERT_TRUE(window_->started());
  }

  // xdotool with `args` on the window's display.
  std::optional<base::ProcessOutput> xdotool(std::vector<std::string> args) {
    return e2e_x::xdotool(*window_display_, std::move(args));
  }

  // This process's connection to the window's display, made on first use.
  e2e_x::XConnection& window_x() {
    if (!window_x_) window_x_ = std::make_unique<e2e_x::XConnection>(*window_display_);
    return *window_x_;
  }

  // The window titled with the peer's ID, at this look.
  std::optional<e2e_x::Window> find_window() {
    if (!window_x().ok()) return std::nullopt;
    return e2e_x::window_named(window_x(), id_);
  }

  // The window titled with the peer's ID, once it shows (within a minute).
  std::optional<e2e_x::Window> wait_window() {
    if (!window_x().ok()) return std::nullopt;
    std::optional<e2e_x::Window> w;
    test_support::wait_until([&] { return (w = find_window()).has_value(); }, 60s, 100ms);
    return w;
  }

  // The window's log files, one after the other.
  std::string window_logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(window_home(), ec))
      if (e.is_regular_file() && e.path().extension() == ".log") text += read_text(e.path());
    return text;
  }
  std::string window_diagnostics() {
    return "window logs:\n" + window_logs() + "\nconnection manager:\n" +
           ::testing::PrintToString(cm_ ? cm_->records() : std::vector<std::string>{}) + "\n" +
           diagnostics();
  }

  std::unique_ptr<test_support::Xvfb> window_display_;
  std::unique_ptr<test_support::DbusSession> bus_;
  Program* window_ = nullptr;

 private:
  std::unique_ptr<e2e_x::XConnection> window_x_;
};

}  // namespace session_window
