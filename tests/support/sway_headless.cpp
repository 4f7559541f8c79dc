/*
 * Starts sway or weston without a screen, as uid 65534 with a temporary home, and gives out the
 * variables a client needs to reach it. Both start() functions prepare the folders as root, spawn
 * the compositor through setpriv and poll for its socket until a deadline, so a returned object is
 * ready for clients. swaymsg() depends on the IPC socket which that polling finds.
 */
#include "tests/support/sway_headless.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "libs/base/process.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;
// Part of the IPC socket's name that start() looks for, so it must agree with the ids in
// as_nobody() and in the chown calls.
constexpr const char* kUid = "65534";

// setpriv changes the ids and then executes the command in its own place, so the spawned pid is
// that of the compositor itself.
std::vector<std::string> as_nobody(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

base::Result<std::unique_ptr<SwayHeadless>> SwayHeadless::start() {
  if (!base::find_executable("sway") || !base::find_executable("swaymsg") ||
      !base::find_executable("setpriv")) {
    return base::make_error("sway is not installed", base::ErrorKind::kNotFound);
  }
  if (::geteuid() != 0) {
    return base::make_error("sway runs as uid 65534, which needs root",
                            base::ErrorKind::kPermission);
  }
  std::unique_ptr<SwayHeadless> s(new SwayHeadless());
  const auto run = s->runtime_dir();
  std::filesystem::create_directories(run);
  const auto config = s->dir_.path() / "config";
  std::ofstream(config) << "output HEADLESS-1 resolution 1920x1080 position 0 0\n";
  // These were just made by root. Without the change of owner the compositor could not create its
  // sockets in `run`, which the mode set below closes to other users.
  for (const auto& p : {s->dir_.path(), run, config}) {
    if (::chown(p.c_str(), 65534, 65534) != 0) return base::make_error("chown failed");
  }
  ::chmod(run.c_str(), 0700);
  ::chmod(s->dir_.path().c_str(), 0755);
  base::ProcessOptions options;
  // wlroots is told to use virtual outputs, draw in software and start without input devices, so
  // neither a screen nor a graphics card is needed.
  options.env = {{"HOME", s->dir_.path().string()},
                 {"XDG_RUNTIME_DIR", run.string()},
                 {"WLR_BACKENDS", "headless"},
                 {"WLR_RENDERER", "pixman"},
                 {"WLR_LIBINPUT_NO_DEVICES", "1"}};
  // If inherited, these would point sway at the session the tests run in.
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS"};
  auto pid = base::spawn_process(as_nobody({"sway", "-c", config.string()}), options);
  if (!pid) return std::unexpected(pid.error());
  s->sway_ = ChildProcess(*pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Ready means that the IPC socket and wayland-1 exist and sway answers a request. The loop ends
  // early when sway exits; the deadline is tested only between rounds, so a slow swaymsg can
  // stretch it.
  while (std::chrono::steady_clock::now() < deadline && s->sway_.running()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(run, ec)) {
      const std::string name = entry.path().filename().string();
      // sway puts its uid and pid into the name, as in sway-ipc.65534.812.sock, so only the front
      // part can be known beforehand.
      if (name.starts_with(std::string("sway-ipc.") + kUid)) s->ipc_socket_ = entry.path();
    }
    if (!s->ipc_socket_.empty() && std::filesystem::exists(run / "wayland-1") &&
        s->swaymsg({"-t", "get_outputs"})) {
      return s;
    }
    std::this_thread::sleep_for(20ms);
  }
  return base::make_error("sway did not start", base::ErrorKind::kIo);
}

// The body runs before the members are destroyed, so sway is stopped while its folder still
// exists. This also covers a start() that gives up after the spawn.
SwayHeadless::~SwayHeadless() { sway_.stop(); }

std::map<std::string, std::string> SwayHeadless::client_env() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir().string()}, {"WAYLAND_DISPLAY", "wayland-1"}};
}

base::Result<std::string> SwayHeadless::swaymsg(const std::vector<std::string>& args) const {
  // The socket is named outright, so a SWAYSOCK in the environment does not decide which sway is
  // asked.
  std::vector<std::string> argv = {"swaymsg", "-s", ipc_socket_.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.timeout = 5s;
  auto out = base::run_process(as_nobody(argv), options);
  if (!out) return std::unexpected(out.error());
  // A non-zero exit is an error too, which is how start() notices a sway that does not answer yet.
  if (!out->success()) return base::make_error("swaymsg failed: " + out->out + out->err);
  return out->out;
}

base::Result<std::unique_ptr<WestonHeadless>> WestonHeadless::start() {
  if (!base::find_executable("weston") || !base::find_executable("setpriv")) {
    return base::make_error("weston is not installed", base::ErrorKind::kNotFound);
  }
  if (::geteuid() != 0) {
    return base::make_error("weston runs as uid 65534, which needs root",
                            base::ErrorKind::kPermission);
  }
  std::unique_ptr<WestonHeadless> w(new WestonHeadless());
  const auto run = w->runtime_dir();
  std::filesystem::create_directories(run);
  for (const auto& p : {w->dir_.path(), run}) {
    if (::chown(p.c_str(), 65534, 65534) != 0) return base::make_error("chown failed");
  }
  ::chmod(run.c_str(), 0700);
  ::chmod(w->dir_.path().c_str(), 0755);
  base::ProcessOptions options;
  options.env = {{"HOME", w->dir_.path().string()}, {"XDG_RUNTIME_DIR", run.string()}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS"};
  // The socket's name is fixed because the loop below and client_env() expect wayland-1.
  // --no-config keeps a weston.ini of the machine out of the test.
  auto pid = base::spawn_process(as_nobody({"weston", "--backend=headless-backend.so",
                                            "--socket=wayland-1", "--no-config", "--idle-time=0"}),
                                 options);
  if (!pid) return std::unexpected(pid.error());
  w->weston_ = ChildProcess(*pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && w->weston_.running()) {
    // Clients that connect once the socket exists are served when weston's loop runs.
    if (std::filesystem::exists(run / "wayland-1")) return w;
    std::this_thread::sleep_for(20ms);
  }
  return base::make_error("weston did not start", base::ErrorKind::kIo);
}

WestonHeadless::~WestonHeadless() { weston_.stop(); }

std::map<std::string, std::string> WestonHeadless::client_env() const {
  return {{"XDG_RUNTIME_DIR", runtime_dir().string()}, {"WAYLAND_DISPLAY", "wayland-1"}};
}

}  // namespace test_support
