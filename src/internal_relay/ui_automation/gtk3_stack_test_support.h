#pragma once

// The real accessibility stack of a test suite: Xvfb, openbox, a private session bus, the AT-SPI
// bus launcher and the GTK3 program of ours, which reports its own state to a file; further
// programs of ours (the GTK4 one, variants) can join it.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "src/internal_relay/ui_automation/atspi_call.h"
#include "src/internal_relay/ui_automation/gtk3_test_app_test_support.h"
#include "src/internal_relay/ui_automation/gtk4_test_app_test_support.h"
#include "src/internal_relay/ui_automation/gtk_test_app_state_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation::testing {

// Polls for up to a minute (a loaded machine is slow; nothing asserts on the time taken).
template <class F>
bool eventually_true(F&& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

inline std::optional<std::string> a11y_bus_address_of(const std::string& session_address) {
  auto opened = open_message_bus(session_address);
  if (!opened) return std::nullopt;
  GDBusConnection* session = *opened;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  std::optional<std::string> address;
  if (reply != nullptr) {
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    address = text;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(session);
  return address;
}

struct GtkStack {
  std::unique_ptr<test_support::Xvfb> x;
  test_support::ChildProcess wm;
  std::unique_ptr<test_support::DbusSession> session;
  test_support::TempDir dir;
  test_support::ChildProcess launcher;
  // The GTK3 program, which every stack starts.
  test_support::ChildProcess app;
  // The programs started with start_app, by name.
  std::map<std::string, test_support::ChildProcess> apps;
  std::string a11y_address;
  std::map<std::string, std::string> env;

  // Empty on success, else what failed.
  std::string start() {
    auto started_x = test_support::Xvfb::start();
    if (!started_x) return started_x.error().message();
    x = std::move(*started_x);
    auto started_session = test_support::DbusSession::start();
    if (!started_session) return started_session.error().message();
    session = std::move(*started_session);
    env = x->env();
    for (const auto& [k, v] : session->env()) env[k] = v;
    std::filesystem::create_directories(dir.path() / "run");
    std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = (dir.path() / "run").string();
    env["HOME"] = dir.path().string();
    env["GDK_BACKEND"] = "x11";
    auto started_wm = base::spawn_process({"openbox"}, options());
    if (!started_wm) return started_wm.error().message();
    wm = test_support::ChildProcess(*started_wm);
    auto started_launcher = base::spawn_process(
        {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, options());
    if (!started_launcher) return started_launcher.error().message();
    launcher = test_support::ChildProcess(*started_launcher,
                                          test_support::ChildProcess::kAlsoSignalChildren);
    if (!eventually_true([this] {
          auto address = a11y_bus_address_of(session->address());
          if (address) a11y_address = *address;
          return address.has_value();
        }))
      return "the accessibility bus did not come up";
    auto started_app = spawn_app("app", kGtk3TestApp, {});
    if (!started_app) return started_app.error().message();
    app = test_support::ChildProcess(*started_app);
    return {};
  }

  // Another program of ours on this stack, named `name`; it reports to app_state(name). Empty
  // on success, else what failed.
  std::string start_app(const std::string& name, std::string_view script,
                        const std::vector<std::string>& args = {}) {
    auto started = spawn_app(name, script, args);
    if (!started) return started.error().message();
    apps.emplace(name, test_support::ChildProcess(*started));
    return {};
  }

  nlohmann::json app_state(const std::string& name) const {
    std::ifstream in(dir.path() / (name + ".json"));
    if (!in) return nlohmann::json();
    return nlohmann::json::parse(in, nullptr, false);
  }

  nlohmann::json app_state() const { return app_state("app"); }

 private:
  base::ProcessOptions options() const {
    base::ProcessOptions options;
    options.env = env;
    options.unset_env = {"AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_MODULES", "WAYLAND_DISPLAY"};
    return options;
  }

  base::Result<pid_t> spawn_app(const std::string& name, std::string_view script,
                                const std::vector<std::string>& args) {
    const auto path = dir.path() / (name + ".py");
    std::ofstream(path) << kGtkTestAppState << script;
    std::vector<std::string> argv = {"/usr/bin/python3", path.string(),
                                     (dir.path() / (name + ".json")).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::spawn_process(argv, options());
  }
};

// The stack's first tests knew only the GTK3 program.
using Gtk3Stack = GtkStack;

}  // namespace libquorvane::internal_relay::ui_automation::testing
