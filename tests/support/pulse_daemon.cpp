/*
 * Runs a private pulseaudio with a single null sink and waits until a client can list that sink's
 * monitor source. The daemon and the pactl probe share the variables from client_env(), so a
 * successful probe means other clients given the same variables should reach the same server.
 */
#include "tests/support/pulse_daemon.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "libs/base/process.h"

namespace test_support {

using namespace std::chrono_literals;

base::Result<std::unique_ptr<PulseDaemon>> PulseDaemon::start() {
  if (!base::find_executable("pulseaudio") || !base::find_executable("pactl")) {
    return base::make_error("pulseaudio is not installed", base::ErrorKind::kNotFound);
  }
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  std::filesystem::create_directories(d->runtime_dir());
  std::filesystem::create_directories(d->dir_.path() / "home");
  // Keeps a client that finds no server from starting a daemon of its own, which would hide a
  // failure of this one.
  std::ofstream(d->dir_.path() / "client.conf") << "autospawn = no\n";
  base::ProcessOptions options;
  options.env = d->client_env();
  // With -n the default startup script is skipped, so no real sound hardware is set up by it. The
  // idle time of -1 keeps the daemon alive while no client is connected.
  auto pid = base::spawn_process(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
       "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=t"},
      options);
  if (!pid) return std::unexpected(pid.error());
  d->daemon_ = ChildProcess(*pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && d->daemon_.running()) {
    if (std::filesystem::exists(d->runtime_dir() / "native")) {
      auto info = base::run_process({"pactl", "list", "short", "sources"}, options);
      // A null sink named t offers its output as the source t.monitor, so this name appears only
      // once both modules are loaded.
      if (info && info->exit_code == 0 && info->out.find("t.monitor") != std::string::npos) {
        return d;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return base::make_error("pulseaudio did not start", base::ErrorKind::kIo);
}

// The body runs before the members are destroyed, so the daemon is stopped while its folder still
// exists.
PulseDaemon::~PulseDaemon() { daemon_.stop(); }

std::map<std::string, std::string> PulseDaemon::client_env() const {
  // Its own configuration folder too, whatever the test's environment says: the daemon's
  // cookie lies where `HOME` tells its other clients.
  return {{"HOME", (dir_.path() / "home").string()},
          {"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()},
          {"PULSE_RUNTIME_PATH", runtime_dir().string()},
          {"PULSE_SERVER", "unix:" + (runtime_dir() / "native").string()},
          {"PULSE_CLIENTCONFIG", (dir_.path() / "client.conf").string()}};
}

}  // namespace test_support
