#include "tests/support/turn_server.h"

#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/process.h"

namespace test_support {

base::Result<void> add_veth_network() {
  const std::string address = std::string(kVethAddress) + "/24";
  const std::string peer = std::string(kVethPeerAddress) + "/24";
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "wv0", "type", "veth", "peer", "name", "wv1"},
           {"ip", "addr", "add", address, "dev", "wv0"},
           {"ip", "addr", "add", peer, "dev", "wv1"},
           {"ip", "link", "set", "wv0", "up"},
           {"ip", "link", "set", "wv1", "up"},
           {"ip", "route", "add", "default", "dev", "wv0"}}) {
    auto run = base::run_process(command);
    if (!run) return std::unexpected(run.error());
    if (!run->success()) {
      std::string text;
      for (const auto& word : command) text += (text.empty() ? "" : " ") + word;
      return base::make_error(text + " failed");
    }
  }
  return {};
}

bool udp_bound(unsigned port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    auto local = line.find(':', line.find(':') + 1);
    if (local != std::string::npos && line.compare(local, 5, wanted) == 0) return true;
  }
  return false;
}

base::Result<TurnServer> TurnServer::start(const TurnServerOptions& options,
                                           std::chrono::milliseconds limit) {
  if (!base::find_executable("turnserver")) return base::make_error("coturn is not installed");
  // Run as root, coturn would write its pid to /run/turnserver.pid.
  auto dir = std::make_unique<TempDir>();
  auto pid = base::spawn_process(
      {"turnserver", "-n", "--pidfile=" + (dir->path() / "turnserver.pid").string(),
       std::string("--listening-ip=") + kVethAddress, std::string("--relay-ip=") + kVethAddress,
       "--listening-port=" + std::to_string(options.port), "--lt-cred-mech",
       "--realm=pelvantor.test", "--user=" + options.user + ":" + options.password, "--no-tls",
       "--no-dtls", "--no-cli", "--allow-loopback-peers", "--log-file=stdout"});
  if (!pid) return std::unexpected(pid.error());
  ChildProcess process(*pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!udp_bound(options.port)) {
    if (!process.running()) return base::make_error("turnserver ended before it listened");
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::make_error("turnserver did not listen on UDP " + std::to_string(options.port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return TurnServer(options, std::move(dir), std::move(process));
}

std::string TurnServer::turn_uri() const {
  return std::string("turn:") + kVethAddress + ":" + std::to_string(options_.port) +
         "?transport=udp";
}

std::string TurnServer::ice_servers_option() const {
  const std::string host = std::string(kVethAddress) + ":" + std::to_string(options_.port);
  return "stun:" + host + ",turn://" + options_.user + ":" + options_.password + "@" + host;
}

}  // namespace test_support
