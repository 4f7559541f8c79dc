// The main window end to end: the program without a role argument beside the per-user server
// ("--server", registered with the test ID server), on the server's Xvfb, with a session bus and
// an accessibility bus of the test's own, all in the test's loopback-only namespace with its own
// /tmp. The window's status line turns ready through the status loop's reads of the server, as a
// screen reader reads it; an ID typed into the remote-ID field by xdotool and a click on Connect
// start the session window process for that ID ("--connect ID"); a window manager's close stores
// the window's place and size and ends the process.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/e2e/x_window_close.h"
#include "tests/support/dbus_session.h"

namespace {

using namespace server_e2e;

// Prints "role|name|x,y,w,h" for every accessible object of every application on the bus (the
// window's own and its web process's, whose objects hang below the window's); AT-SPI's roles
// are numbers (43 push button, 79 entry), the box is in screen coordinates.
constexpr const char* kWalker = R"py(
import re, subprocess, sys
bus = sys.argv[1]
def run(*args):
    return subprocess.run(['gdbus'] + list(args) + ['--address', bus], capture_output=True, text=True,
                          timeout=10).stdout
def call(dest, path, method, *args):
    return run('call', '--dest', dest, '--object-path', path, '--method', method, *args)
names = re.findall(r"'(:[0-9.]+)'", call('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                         'org.freedesktop.DBus.ListNames'))
for n in names:
    tree = run('introspect', '--dest', n, '--object-path', '/', '--recurse')
    for path in re.findall(r'node (/org/a11y/(?:atspi|webkit)/accessible/\S+)', tree):
        role = re.findall(r"\(uint32 (\d+),\)", call(n, path, 'org.a11y.atspi.Accessible.GetRole'))
        name = re.findall(r"<'(.*)'>", call(n, path, 'org.freedesktop.DBus.Properties.Get',
                                           'org.a11y.atspi.Accessible', 'Name'))
        box = re.findall(r"-?\d+", call(n, path, 'org.a11y.atspi.Component.GetExtents', '0'))
        print((role[0] if role else '?') + '|' + (name[0] if name else '') + '|' + ','.join(box[:4]),
              flush=True)
)py";

struct Accessible {
  int role = 0;
  std::string name;
  int x = 0, y = 0, w = 0, h = 0;
};

class MainWindowTest : public RegisteredServerTest {
 protected:
  void SetUp() override {
    RegisteredServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"xdotool", "gdbus", "python3"})
      if (!base::find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  void TearDown() override {
    window_ = nullptr;
    RegisteredServerTest::TearDown();
    a11y_.reset();
    bus_.reset();
  }

  // The main window on the server's display, with the server's HOME (its ID and options) and
  // the buses of the test.
  void open_main_window() {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
    auto a11y = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(a11y) << a11y.error().message();
    a11y_ = std::move(*a11y);
    auto env = server_env();
    env.merge(bus_->env());
    env["AT_SPI_BUS_ADDRESS"] = a11y_->address();
    env["XDG_RUNTIME_DIR"] = home_->root().string();
    env["LANG"] = "C.UTF-8";
    env["LANGUAGE"] = "en";
    env["PELVANTOR_TEST_RELAY_SERVER"] = rendezvous_->address("relay");
    window_ = &start_program(kProgram, {}, env);
    ASSERT_TRUE(window_->started());
  }

  // The accessible objects the screen reader finds now.
  std::vector<Accessible> accessibles() {
    const fs::path script = home_->root() / "walk.py";
    if (!fs::exists(script)) std::ofstream(script) << kWalker;
    auto out = base::run_process({"python3", script.string(), a11y_->address()});
    std::vector<Accessible> found;
    if (!out) return found;
    std::istringstream lines(out->out);
    static const std::regex line(R"((\d+)\|(.*)\|(-?\d+),(-?\d+),(-?\d+),(-?\d+))");
    for (std::string l; std::getline(lines, l);) {
      std::smatch m;
      if (!std::regex_match(l, m, line)) continue;
      found.push_back({std::stoi(m[1]), m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                       std::stoi(m[6])});
    }
    return found;
  }

  // The first object that `pick` takes, waiting up to `limit` for it.
  std::optional<Accessible> wait_accessible(const std::function<bool(const Accessible&)>& pick,
                                            std::chrono::seconds limit, std::string* seen) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
      if (window_ && !window_->running()) break;
      const auto all = accessibles();
      seen->clear();
      for (const auto& a : all) {
        *seen += std::to_string(a.role) + "|" + a.name + "\n";
        if (pick(a)) return a;
      }
    }
    return std::nullopt;
  }

  std::optional<base::ProcessOutput> xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    base::ProcessOptions options;
    options.env = display_->env();
    auto r = base::run_process(args, options);
    if (!r) return std::nullopt;
    return *r;
  }

  // The processes whose command line ends in `tail`.
  static std::vector<ProcessEntry> running_with(const std::vector<std::string>& tail) {
    std::vector<ProcessEntry> found;
    for (const ProcessEntry& p : process_table()) {
      std::ifstream in("/proc/" + std::to_string(p.pid) + "/cmdline");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::vector<std::string> args;
      for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
      }
      if (args.size() >= tail.size() + 1 &&
          std::equal(tail.begin(), tail.end(), args.end() - tail.size()))
        found.push_back(p);
    }
    return found;
  }

  std::unique_ptr<test_support::DbusSession> bus_, a11y_;
  Program* window_ = nullptr;
};

TEST_F(MainWindowTest, TurnsReadyAgainstTheServerAndConnectStartsTheSessionWindow) {
  display_options_.width = 1280;
  display_options_.height = 1024;
  ASSERT_FALSE(start_registered({}).empty()) << diagnostics();
  open_main_window();
  if (HasFatalFailure()) return;

  // The status line, a "status" object named by what it shows, says "Ready" once the status
  // loop has read the server's registration.
  std::string seen;
  auto ready =
      wait_accessible([](const Accessible& a) { return a.name.starts_with("Ready"); }, 90s, &seen);
  ASSERT_TRUE(ready) << "the status line never said Ready; seen:\n"
                     << seen << "\n"
                     << diagnostics();

  // The remote-ID field has the focus when the page starts; the window gets the keyboard.
  auto field = wait_accessible(
      [](const Accessible& a) {
        std::string name = a.name;
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        return a.role == 79 && name == "enter remote id" && a.w > 0;
      },
      30s, &seen);
  ASSERT_TRUE(field) << seen;
  auto window = xdotool({"search", "--name", "^Pelvantor$"});
  ASSERT_TRUE(window && window->exit_code == 0 && !window->out.empty()) << diagnostics();
  const std::string xid = window->out.substr(0, window->out.find('\n'));
  xdotool({"windowfocus", "--sync", xid});
  xdotool({"mousemove", "--sync", std::to_string(field->x + field->w / 2),
           std::to_string(field->y + field->h / 2)});
  xdotool({"click", "1"});
  const std::string peer = "987654321";
  xdotool({"type", "--delay", "50", peer});

  auto connect = wait_accessible(
      [](const Accessible& a) { return a.role == 43 && a.name == "Connect" && a.w > 0; }, 30s,
      &seen);
  ASSERT_TRUE(connect) << seen;
  xdotool({"mousemove", "--sync", std::to_string(connect->x + connect->w / 2),
           std::to_string(connect->y + connect->h / 2)});
  xdotool({"click", "1"});

  // The session window for that ID, a child of the main window's process.
  std::vector<ProcessEntry> sessions;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       sessions.empty() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms))
    sessions = running_with({"--connect", peer});
  ASSERT_EQ(sessions.size(), 1u) << diagnostics();
  EXPECT_EQ(sessions[0].parent, window_->pid());
  EXPECT_TRUE(window_->running());
  ::kill(sessions[0].pid, SIGKILL);

  // A window manager's close: the page's last call stores the window's place and size, and the
  // process ends with status 0.
  ::setenv("XAUTHORITY", display_->xauthority().c_str(), 1);
  xcb_connection_t* c = xcb_connect(display_->env().at("DISPLAY").c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  e2e_x::send_delete_window(c, static_cast<xcb_window_t>(std::stoul(xid)));
  xcb_disconnect(c);
  EXPECT_EQ(window_->wait_exit(60s), 0) << diagnostics();
  std::string local;
  for (const auto& e : fs::recursive_directory_iterator(home_->config_dir()))
    if (e.path().filename().string().ends_with("_local.toml")) local = read_text(e.path());
  std::smatch size;
  ASSERT_TRUE(std::regex_search(
      local, size, std::regex(R"(size = \[\s*(-?\d+),\s*(-?\d+),\s*(\d+),\s*(\d+),?\s*\])")))
      << local;
  EXPECT_GE(std::stoi(size[3]), 300) << local;
  EXPECT_GE(std::stoi(size[4]), 300) << local;
}

}  // namespace
