#pragma once

// The real accessibility stack of a test suite: Xvfb, openbox, a private session bus, the AT-SPI
// bus launcher and the GTK3 program of ours, which reports its own state to a file; further
// programs of ours (the GTK4 one, variants) can join it.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace libquorvane::internal_relay::ui_automation::testing {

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
  // Set before start: the program shows one window of this many widgets instead (none: the
  // window of every widget kind).
  int widgets = 0;
  // Set before start_bus: the accessibility bus and the program belong to this user (they run
  // as it), as on a desktop of that user's, whose programs may read them beside this process.
  std::optional<uid_t> desktop_user;

  // Empty on success, else what failed: an X server of its own and all of the rest.
  std::string start() {
    auto started_x = test_support::Xvfb::start();
    if (!started_x) return started_x.error().message();
    x = std::move(*started_x);
    if (std::string failed = start_bus(); !failed.empty()) return failed;
    return start_desktop(x->env());
  }

  // The private session bus alone: its address is known from here on.
  std::string start_bus() {
    auto started_session = test_support::DbusSession::start(
        desktop_user ? test_support::DbusSession::Activation::kNone
                     : test_support::DbusSession::Activation::kInstalledServices,
        desktop_user);
    if (!started_session) return started_session.error().message();
    session = std::move(*started_session);
    return {};
  }

  // On the display of `display_env`, after start_bus: the window manager, the accessibility bus
  // and the program.
  std::string start_desktop(const std::map<std::string, std::string>& display_env) {
    env = display_env;
    for (const auto& [k, v] : session->env()) env[k] = v;
    const auto run_dir = dir.path() / "run";
    std::filesystem::create_directories(run_dir);
    std::filesystem::permissions(run_dir, std::filesystem::perms::owner_all);
    std::vector<std::string> as_user;
    if (desktop_user) {
      const std::string id = std::to_string(*desktop_user);
      as_user = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
      for (const auto& path : {dir.path(), run_dir}) {
        if (::chown(path.c_str(), *desktop_user, *desktop_user) != 0)
          return "chown " + path.string();
      }
    }
    env["XDG_RUNTIME_DIR"] = run_dir.string();
    env["HOME"] = dir.path().string();
    env["GDK_BACKEND"] = "x11";
    const base::ProcessOptions options = process_options();
    auto started_wm = base::spawn_process({"openbox"}, options);
    if (!started_wm) return started_wm.error().message();
    wm = test_support::ChildProcess(*started_wm);
    // A window shown before openbox manages the screen is taken over, and moved, later: while a
    // test reads or raises it.
    if (auto managing = test_support::wait_for_window_manager(env, std::chrono::minutes(1));
        !managing)
      return "openbox: " + managing.error().message();
    std::vector<std::string> launch = as_user;
    launch.insert(launch.end(), {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    auto started_launcher = base::spawn_process(launch, options);
    if (!started_launcher) return started_launcher.error().message();
    launcher = test_support::ChildProcess(*started_launcher,
                                          test_support::ChildProcess::kAlsoSignalChildren);
    if (!test_support::wait_until(
            [this] {
              auto address = a11y_bus_address_of(session->address());
              if (address) a11y_address = *address;
              return address.has_value();
            },
            std::chrono::minutes(1), std::chrono::milliseconds(100)))
      return "the accessibility bus did not come up";
    std::vector<std::string> args;
    if (widgets > 0) args.push_back(std::to_string(widgets));
    auto started_app = spawn_app("app", kGtk3TestApp, args);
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
    apps.insert_or_assign(name, test_support::ChildProcess(*started));
    return {};
  }

  // The stack's environment, without what would point a program at another bus.
  base::ProcessOptions process_options() const {
    base::ProcessOptions options;
    options.env = env;
    options.unset_env = {"AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "GTK_MODULES", "WAYLAND_DISPLAY"};
    return options;
  }

  // Empty once each program named has shown its window and openbox manages it, else what is
  // missing after a minute: a window that comes later takes the focus from one a test raised.
  std::string wait_managed(const std::vector<std::string>& names) const {
    std::string missing;
    const bool all = test_support::wait_until(
        [&] {
          auto listed =
              base::run_process({"xprop", "-root", "_NET_CLIENT_LIST"}, process_options());
          std::string clients = listed && listed->success() ? listed->out : "";
          while (!clients.empty() && std::isspace(static_cast<unsigned char>(clients.back())))
            clients.pop_back();
          clients += ",";
          for (const std::string& name : names) {
            const nlohmann::json state = app_state(name);
            if (!state.is_object() || !state.contains("xid")) {
              missing = name + " shows no window";
              return false;
            }
            std::ostringstream id;
            id << " 0x" << std::hex << state["xid"].get<std::uint64_t>() << ",";
            if (clients.find(id.str()) == std::string::npos) {
              missing = name + "'s window is not managed: " + clients;
              return false;
            }
          }
          return true;
        },
        std::chrono::minutes(1), std::chrono::milliseconds(100));
    return all ? std::string() : missing;
  }

  nlohmann::json app_state(const std::string& name) const {
    std::ifstream in(dir.path() / (name + ".json"));
    if (!in) return nlohmann::json();
    return nlohmann::json::parse(in, nullptr, false);
  }

  nlohmann::json app_state() const { return app_state("app"); }

 private:
  base::Result<pid_t> spawn_app(const std::string& name, std::string_view script,
                                const std::vector<std::string>& args) {
    const auto path = dir.path() / (name + ".py");
    std::ofstream(path) << kGtkTestAppState << script;
    std::vector<std::string> argv;
    if (desktop_user) {
      const std::string id = std::to_string(*desktop_user);
      argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
      if (::chown(path.c_str(), *desktop_user, *desktop_user) != 0)
        return base::make_error("chown " + path.string());
    }
    argv.insert(argv.end(),
                {"/usr/bin/python3", path.string(), (dir.path() / (name + ".json")).string()});
    argv.insert(argv.end(), args.begin(), args.end());
    return base::spawn_process(argv, process_options());
  }
};

// The stack's first tests knew only the GTK3 program.
using Gtk3Stack = GtkStack;

}  // namespace libquorvane::internal_relay::ui_automation::testing
