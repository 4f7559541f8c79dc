// The program's window start for the session commands, as real processes: which engine file the
// search picks (in a mount namespace of its own, APPDIR set and unset, beside the executable or
// installed), a session command without its peer, and a session window on Xvfb titled with the
// peer ID that a window manager's close ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/e2e/cli_support.h"
#include "tests/e2e/x_display.h"
#include "tests/e2e/x_window_close.h"
#include "tests/support/dbus_session.h"
#include "tests/support/wait_until.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli_e2e::RunResult;

const std::string kTail = "/share/quorvane/libsciter-gtk.so";

// Every log file under `dir`, concatenated.
std::string logs_under(const fs::path& dir) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".log") {
      std::ifstream f(e.path());
      text.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  return text;
}

// A file that is no library: the load names the file it tried.
void not_a_library(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(4096, 'x');
}

// The X window of `display` whose WM_NAME is `title`, or 0.
xcb_window_t window_named(xcb_connection_t* c, xcb_window_t root, const std::string& title) {
  auto tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto prop = xcb_get_property_reply(
        c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr);
    if (prop) {
      std::string name(static_cast<const char*>(xcb_get_property_value(prop)),
                       xcb_get_property_value_length(prop));
      if (name == title) found = children[i];
      std::free(prop);
    }
  }
  std::free(tree);
  return found;
}

base::ProcessOptions xprop_options(const std::map<std::string, std::string>& env) {
  base::ProcessOptions options;
  options.env = env;
  return options;
}

class SessionWindowCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the search runs in a mount namespace made as root";
    SKIP_WITHOUT_NAMESPACES(cli_e2e::kProgramNamespaces);
    program_ = cli_e2e::copy_program(dir_.path());
    cli_e2e::adopt_window_orphans();
  }
  // The window ends first; its web processes are given the time to end by themselves.
  void TearDown() override {
    child_.stop();
    test_support::web_processes_ended();
  }

  // The program in its namespaces with `setup`'s extra mounts; `pre` runs in a shell first
  // (inside them), then the program with `args`.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                const std::function<void(test_support::NamespaceSetup&)>& mounts = {},
                const std::string& pre = "") {
    test_support::NamespaceSetup setup = cli_e2e::program_namespaces();
    if (mounts) mounts(setup);
    std::vector<std::string> argv = {"/bin/sh", "-c", pre + "\nexec \"$@\"", "sh",
                                     program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    auto base_env = home_.env();
    for (auto& [k, v] : env) base_env[k] = v;
    options.env = std::move(base_env);
    options.env["TMPDIR"] = "/tmp";
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QUORVANE_CUSTOM_CLIENT_KEY",
                         "QUORVANE_CUSTOM_SERVER_KEY"};
    if (!env.contains("APPDIR")) options.unset_env.push_back("APPDIR");
    options.timeout = 30s;
    auto out = test_support::run_in_namespaces(setup, argv, options);
    if (!out) return {-1, "", out.error().message()};
    return {out->signal != 0 ? -1 : out->exit_code, out->out, out->err};
  }

  // `argv` in the program's own namespaces, on an X display (`screen`) and a session bus of the
  // test's own, the engine beside the program; `env_` holds the display's and the bus's
  // variables. The X server's socket stays reachable from the program's own /tmp (an abstract
  // socket is not: it belongs to the machine's network).
  void start_on_display(const test_support::XvfbOptions& screen,
                        const std::vector<std::string>& argv) {
    e2e_x::start_display_and_bus(screen, display_, bus_);
    if (HasFatalFailure()) return;
    fs::copy_file(cli_e2e::built_engine(), dir_.path() / "libsciter-gtk.so");
    env_ = display_->env();
    for (const auto& [k, v] : bus_->env()) env_[k] = v;
    env_["XDG_RUNTIME_DIR"] = home_.root().string();
    base::ProcessOptions options;
    options.env = home_.env();
    for (auto& [k, v] : env_) options.env[k] = v;
    options.env["TMPDIR"] = "/tmp";
    options.unset_env = {"APPDIR", "WAYLAND_DISPLAY"};
    auto keep = e2e_tmp::kept_under_tmp({program_, bus_->socket_path()});
    keep.push_back("/tmp/.X11-unix");
    test_support::NamespaceSetup setup(cli_e2e::kProgramNamespaces);
    setup.private_tmp(keep).hardware_address();
    auto child = test_support::spawn_in_namespaces(setup, argv, options);
    ASSERT_TRUE(child) << child.error().message();
    child_ = std::move(*child);
  }

  // Asks window `w` to close as a window manager does, again every two seconds (on a loaded
  // machine a request can reach the window before its toolkit takes such requests), until the
  // started process ends or a minute has passed.
  void close_until_gone(xcb_connection_t* c, xcb_window_t w) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         w != 0 && child_.running() && std::chrono::steady_clock::now() < deadline;) {
      e2e_x::send_delete_window(c, w);
      for (int k = 0; k < 20 && child_.running(); ++k) std::this_thread::sleep_for(100ms);
    }
  }

  test_support::TempHome home_;
  test_support::TempDir dir_;
  fs::path program_;
  std::unique_ptr<test_support::Xvfb> display_;
  std::unique_ptr<test_support::DbusSession> bus_;
  std::map<std::string, std::string> env_;
  // Declared last: stopped before the display and the bus go.
  test_support::ChildProcess child_;
};

// The installed candidates in order (/usr, /app, then both under APPDIR), the first whose
// metadata reads wins, else the fallback; "Command failed: " and exit status 1 say which file
// could not be loaded.
TEST_F(SessionWindowCliTest, TheSearchPicksTheFirstInstalledCandidate) {
  const fs::path appdir = dir_.path() / "appdir";
  not_a_library(appdir / ("app" + kTail));
  struct Case {
    std::string name;
    std::optional<std::string> appdir;
    bool appdir_usr;  // a file under APPDIR's /usr as well
    bool system_usr;  // a file at /usr/share/quorvane (a tmpfs over /usr/share)
    std::string picked;
  };
  const std::string fallback = "/usr" + kTail;
  const std::vector<Case> cases = {
      {"none", std::nullopt, false, false, fallback},
      {"appdir app", appdir.string(), false, false, appdir.string() + "/app" + kTail},
      {"appdir usr first", appdir.string(), true, false, appdir.string() + "/usr" + kTail},
      {"appdir not utf-8", appdir.string() + "\xff", true, false, fallback},
      {"system usr first", appdir.string(), true, true, "/usr" + kTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(appdir / "usr");
    if (c.appdir_usr) not_a_library(appdir / ("usr" + kTail));
    std::map<std::string, std::string> env;
    if (c.appdir) env["APPDIR"] = *c.appdir;
    std::function<void(test_support::NamespaceSetup&)> mounts;
    std::string pre;
    if (c.system_usr) {
      mounts = [](test_support::NamespaceSetup& s) { s.tmpfs("/usr/share"); };
      pre = "mkdir -p /usr/share/quorvane && head -c 4096 /dev/zero > /usr" + kTail;
    }
    RunResult r = run({"--connect", "123456789"}, env, mounts, pre);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith("Command failed: " + c.picked + ": "));
    const bool missing = c.picked == fallback && !c.system_usr;
    EXPECT_THAT(r.err,
                ::testing::HasSubstr(missing ? "No such file or directory" : "invalid ELF header"));
  }
}

// Beside the executable only a regular file counts; a refused one is reported and the installed
// search goes on; an engine there is loaded (and, without a display, fails to start).
TEST_F(SessionWindowCliTest, TheEngineBesideTheExecutableWinsWhenItIsAFile) {
  const fs::path bundled = dir_.path() / "libsciter-gtk.so";
  fs::create_directories(bundled);
  RunResult r = run({"--connect", "123456789"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Command failed: /usr" + kTail + ": "));
  EXPECT_EQ(logs_under(home_.home()).find("bundled"), std::string::npos);

  fs::remove(bundled);
  not_a_library(bundled);
  ::chmod(bundled.c_str(), 0644);
  r = run({"--connect", "123456789"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Command failed: /usr" + kTail + ": "));
  EXPECT_THAT(logs_under(home_.home()),
              ::testing::HasSubstr(
                  "Failed to load the bundled Sciter runtime: " + bundled.string() + ": "));

  fs::copy_file(cli_e2e::built_engine(), bundled, fs::copy_options::overwrite_existing);
  ::chmod(bundled.c_str(), 0755);
  r = run({"--connect", "123456789"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Command failed: The HTML engine cannot start: "));
}

// A session command without its peer asks for no window: logged, exit status 0, nothing on
// standard error.
TEST_F(SessionWindowCliTest, ASessionCommandAloneEndsWithoutAWindow) {
  for (const std::string command : {"--connect", "--play", "--rdp", "--file-transfer"}) {
    RunResult r = run({command}, {});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_EQ(r.err, "") << command;
    EXPECT_THAT(logs_under(home_.home()),
                ::testing::HasSubstr("Wrong command: [\"" + command + "\"]"));
  }
}

// "--play" with a recording's path opens the session window for the peer the file is named
// after: the window's title is the peer ID; closing it ends the process with status 0.
TEST_F(SessionWindowCliTest, PlayOpensTheSessionWindowTitledWithThePeer) {
  test_support::XvfbOptions screen;
  screen.width = 1920;
  screen.height = 1080;
  start_on_display(screen, {program_.string(), "--play", "/tmp/rec/123456789.webm"});
  ASSERT_FALSE(HasFatalFailure());
  auto& env = env_;
  auto* child = &child_;

  const std::string display = env["DISPLAY"];
  ::setenv("XAUTHORITY", env["XAUTHORITY"].c_str(), 1);
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const bool broken = xcb_connection_has_error(c) != 0;
  if (broken) xcb_disconnect(c);
  ASSERT_FALSE(broken);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = 0;
  test_support::wait_until([&] { return (w = window_named(c, root, "123456789")) != 0; }, 60s,
                           100ms);
  if (w == 0) xcb_disconnect(c);
  ASSERT_NE(w, 0u) << "no window titled 123456789";
  // The title as a window manager reads it.
  auto xprop = base::run_process(
      {"xprop", "-display", display, "-id", std::to_string(w), "WM_NAME"}, xprop_options(env));
  EXPECT_TRUE(xprop);
  if (xprop) {
    EXPECT_THAT(xprop->out, ::testing::HasSubstr("\"123456789\""));
  }

  close_until_gone(c, w);
  xcb_disconnect(c);
  EXPECT_FALSE(child->running()) << "the window did not close";
  auto status = child->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_THAT(logs_under(home_.home()), ::testing::Not(::testing::HasSubstr("Wrong command")));
}

}  // namespace

// The main window (no role argument) beside a running "--server" in the same namespaces: a
// window titled with the program's name, no "not built" answer for it, and a window manager's
// close ends it with status 0; the window serves the audio endpoint "_pa". The test stops the
// server.
TEST_F(SessionWindowCliTest, TheMainWindowOpensBesideTheServerAndClosesCleanly) {
  const fs::path server_pid = home_.root() / "server.pid";
  // The window replaces the shell, so that stopping the child stops the window.
  const std::string script =
      "\"$0\" --server & echo $! > '" + server_pid.string() + "'\nsleep 1\nexec \"$0\"";
  start_on_display({}, {"/bin/sh", "-c", script, program_.string()});
  ASSERT_FALSE(HasFatalFailure());
  auto& env = env_;
  auto* child = &child_;
  auto stop_server = [&] {
    std::ifstream in(server_pid);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  };

  const std::string display = env["DISPLAY"];
  ::setenv("XAUTHORITY", env["XAUTHORITY"].c_str(), 1);
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const bool broken = xcb_connection_has_error(c) != 0;
  if (broken) {
    xcb_disconnect(c);
    child->stop();
    stop_server();
  }
  ASSERT_FALSE(broken);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = 0;
  test_support::wait_until([&] { return (w = window_named(c, root, "Pelvantor")) != 0; }, 60s,
                           100ms);
  EXPECT_NE(w, 0u) << "no window titled Pelvantor";
  // The window is titled before its page loads; a close that came too early is asked again.
  close_until_gone(c, w);
  xcb_disconnect(c);
  EXPECT_FALSE(child->running()) << "the window did not close";
  auto status = child->stop();
  stop_server();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string logs = logs_under(home_.home());
  // The window's own audio endpoint, served beside the server's.
  EXPECT_THAT(logs, ::testing::HasSubstr("Started ipc_pa server at path: "));
  EXPECT_THAT(logs, ::testing::Not(::testing::HasSubstr("not built: the window")));
  EXPECT_THAT(logs, ::testing::Not(::testing::HasSubstr("Wrong command")));
}
