#include "tests/support/container_desktop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

namespace test_support {

namespace {

using namespace std::chrono_literals;

// "pid uid DISPLAY=..." per process of the program $P in the role $R, by pid: the program by its
// /proc exe, the role by its first argument.
constexpr const char* kListServers =
    "for d in /proc/[0-9]*; do [ \"$(readlink $d/exe 2>/dev/null)\" = \"$P\" ] || continue; "
    "set -- $(tr '\\0' ' ' <$d/cmdline 2>/dev/null); [ \"$2\" = \"$R\" ] || continue; "
    "echo \"${d#/proc/} $(awk '/^Uid:/{print $2}' $d/status) "
    "$(tr '\\0' '\\n' <$d/environ | grep '^DISPLAY=')\"; done";

}  // namespace

ContainerSession start_x11_desktop(SystemdContainer& box, const std::string& user, char number) {
  const std::string home = "/home/" + user;
  const std::string display = std::string(":") + number;
  const std::string socket = std::string("/tmp/.X11-unix/X") + number;
  auto known = box.run({"id", user});
  if (!known || !known->success()) {
    EXPECT_TRUE(box.add_user(user, user + "-pass"));
  }
  // An authority file of one entry for any host and the display: family 0xffff, no address.
  auto cookie = box.run(
      {"/bin/bash", "-c",
       "umask 077; { printf '\\xff\\xff\\x00\\x00\\x00\\x01' ; printf " + std::string(1, number) +
           "; printf '\\x00\\x12MIT-MAGIC-COOKIE-1\\x00\\x10'; head -c 16 /dev/urandom; } >" +
           home + "/.Xauthority && chown " + user + ": " + home + "/.Xauthority"});
  EXPECT_TRUE(cookie && cookie->success()) << (cookie ? cookie->err : "");
  ContainerSessionOptions options;
  options.user = user;
  options.type = "x11";
  options.env = {{"DISPLAY", display}, {"XAUTHORITY", home + "/.Xauthority"}};
  options.argv = {"/bin/bash", "-c",
                  "Xvfb " + display + " -nolisten tcp -auth \"$XAUTHORITY\" >/tmp/xvfb-" + user +
                      ".log 2>&1 & "
                      "for i in $(seq 300); do [ -S " +
                      socket +
                      " ] && break; sleep 0.1; done; "
                      "exec -a xfce4-panel sleep infinity"};
  auto started = box.start_session(options);
  EXPECT_TRUE(started) << started.error().message();
  ContainerSession desktop = started ? *started : ContainerSession{};
  for (auto until = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    auto up = box.run({"test", "-S", socket});
    if (up && up->success()) {
      // The panel follows once the socket is there.
      auto panel = box.run({"pgrep", "-u", user, "-f", "^xfce4-panel"});
      if (panel && panel->success()) return desktop;
    }
  }
  auto log = box.run({"cat", "/tmp/xvfb-" + user + ".log"});
  ADD_FAILURE() << "Xvfb did not come up: " << (log ? log->out : "");
  return desktop;
}

std::vector<ProgramServer> program_servers(SystemdContainer& box, const std::string& program,
                                           const std::string& role) {
  SystemdContainer::RunOptions options;
  options.env = {{"P", program}, {"R", role}};
  auto listed = box.run({"/bin/bash", "-c", kListServers}, options);
  std::vector<ProgramServer> found;
  if (!listed) return found;
  std::istringstream lines(listed->out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    ProgramServer server;
    if (!(words >> server.pid >> server.uid)) continue;
    words >> server.display;
    found.push_back(std::move(server));
  }
  return found;
}

std::string unit_record(SystemdContainer& box, const std::string& unit) {
  const std::pair<const char*, std::vector<std::string>> parts[] = {
      {"status", {"systemctl", "status", "--no-pager", "--full", "-n", "0", unit}},
      {"end",
       {"systemctl", "show", "--no-pager", "-p", "Result,ExecMainCode,ExecMainStatus", unit}},
      {"journal", {"journalctl", "--no-pager", "-o", "short-monotonic", "-u", unit}}};
  std::string record;
  for (const auto& [name, argv] : parts) {
    auto done = box.run(argv);
    record += "\n--- " + unit + " " + name + " ---\n" +
              (done ? done->out + done->err : done.error().message());
  }
  return record;
}

std::optional<ProgramServer> wait_for_one_server(
    SystemdContainer& box, const std::string& program,
    const std::function<bool(const ProgramServer&)>& wanted,
    const std::function<std::string()>& context) {
  std::vector<ProgramServer> seen;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    seen = program_servers(box, program);
    if (seen.size() == 1 && wanted(seen.front())) return seen.front();
  }
  std::string shown;
  for (const ProgramServer& s : seen) shown += s.pid + "/" + s.uid + "/" + s.display + " ";
  ADD_FAILURE() << "servers seen last: " << shown << (context ? context() : "");
  return std::nullopt;
}

}  // namespace test_support
