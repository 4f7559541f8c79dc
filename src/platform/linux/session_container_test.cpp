// ctest-label: container
// The root service's view of the desktop against a real systemd-logind, sudo and Xvfb in a
// container (SystemdContainer): the session record it refreshes, the active user it publishes,
// and the per-user server it starts through the container's own sudo policy as the session's
// user and clears again. This program is its own probe: inside the container it runs as root,
// as the service does, makes one refresh or one server start and prints what it saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/platform/linux/display_server.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/vqz_common/config/app_name.h"
#include "libs/vqz_common/config/config_file.h"
#include "src/common/startup/custom_client.h"
#include "src/platform/linux/active_user.h"
#include "src/platform/linux/desktop_session.h"
#include "src/platform/linux/linux_platform.h"
#include "src/platform/linux/sudo_env.h"
#include "src/platform/linux/user_server.h"
#include "tests/support/container_desktop.h"
#include "tests/support/systemd_container.h"
#include "tests/support/wait_until.h"

#ifndef PELVANTOR_EXE_PATH
#define PELVANTOR_EXE_PATH ""
#endif

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::platform::linux::LoginSessions;
using test_support::SystemdContainer;

// The lines the probe answers with; everything else on its output is the started programs'.
constexpr const char* kAnswer = "answer ";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == separator)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// The real runner, counting what it starts: the active user from the cache runs nothing.
class CountingRunner final : public base::platform::linux::CommandRunner {
 public:
  base::Result<base::platform::linux::CommandOutput> run(
      const std::string& program, const std::vector<std::string>& args) override {
    ++runs;
    return base::platform::linux::system_command_runner().run(program, args);
  }
  int runs = 0;
};

// Answers written straight to the probe's own output, which the started server does not share.
class Answers {
 public:
  Answers() : out_(::dup(STDOUT_FILENO)) {}
  ~Answers() { ::close(out_); }
  void put(const std::string& key, const std::string& value) {
    const std::string line = kAnswer + key + "=" + value + "\n";
    (void)!::write(out_, line.data(), line.size());
  }

 private:
  int out_;
};

const char* const kRecordFields[] = {
    "sid", "username", "uid", "protocol", "display", "xauth", "home", "wayland_display", "dbus"};

std::vector<std::string*> fields_of(DesktopSession& s) {
  return {&s.sid,      &s.username,        &s.uid,
          &s.protocol, &s.display,         &s.xauth,
          &s.home,     &s.wayland_display, &s.dbus_session_bus_address};
}

// One refresh of the record PROBE_SEED holds (the fields joined by "|", as the watch loop keeps
// them from its previous turn; none: a fresh record), then the active user out of the service
// (no cache) and in it (the cache set from the refreshed record), each with the commands run.
void probe_record() {
  Answers answers;
  DesktopSession session;
  if (const std::string seed = env_or_empty("PROBE_SEED"); !seed.empty()) {
    const auto values = split(seed, '|');
    const auto fields = fields_of(session);
    for (std::size_t i = 0; i < values.size() && i < fields.size(); ++i) *fields[i] = values[i];
  }
  find_active_desktop_session(session);
  const auto fields = fields_of(session);
  for (std::size_t i = 0; i < fields.size(); ++i)
    answers.put(std::string("record.") + kRecordFields[i], *fields[i]);
  answers.put("record.greeter", session.is_greeter() ? "1" : "0");

  CountingRunner runner;
  LoginSessions sessions(runner);
  answers.put("user.uncached", get_active_username(sessions));
  answers.put("runs.uncached", std::to_string(runner.runs));
  set_cached_active_user(session);
  runner.runs = 0;
  answers.put("user.cached", get_active_username(sessions));
  answers.put("runs.cached", std::to_string(runner.runs));
}

// The machine's starter with the real program as the executable to start.
class ProgramStarter final : public MachineProcessStarter {
 public:
  explicit ProgramStarter(fs::path program) : program_(std::move(program)) {}
  base::Result<fs::path> executable() override { return program_; }

 private:
  fs::path program_;
};

// The servers of `program` now running.
std::vector<base::platform::ProcessRecord> servers_of(const fs::path& program) {
  std::vector<base::platform::ProcessRecord> found;
  for (auto& process : base::platform::process_snapshot()) {
    if (process.exe && is_program_process(process, program, "--server"))
      found.push_back(std::move(process));
  }
  return found;
}

// The server of the active session started as the service starts it, its owner and
// environment as /proc shows them, and the clearing of stray servers ending it. The started
// programs' own output goes to /tmp/server-output.txt.
void probe_server() {
  Answers answers;
  const fs::path program = PELVANTOR_EXE_PATH;
  DesktopSession session;
  find_active_desktop_session(session);
  answers.put("record.sid", session.sid);
  ProgramStarter starter(program);
  UserServerContext context;
  context.starter = &starter;
  context.program = program;
  answers.put("sudo_e", sudo_e_preserves_env() ? "1" : "0");

  const int output = ::open("/tmp/server-output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  ::close(output);
  ChildSlot slot;
  start_user_server(&session, slot, context);
  answers.put("started", slot ? "1" : "0");
  if (!slot) return;
  std::vector<base::platform::ProcessRecord> servers;
  test_support::wait_until(
      [&] {
        servers = servers_of(program);
        return !servers.empty();
      },
      60s, 10ms);
  answers.put("servers", std::to_string(servers.size()));
  // Read once the server runs: the started child has become sudo by then.
  if (auto sudo = base::platform::read_process_in("/proc", slot->pid())) {
    std::string line;
    for (const std::string& arg : sudo->args) line += (line.empty() ? "" : " ") + arg;
    answers.put("sudo.argv", line);
  }
  if (servers.empty()) return;
  const fs::path dir = "/proc/" + std::to_string(servers.front().pid);
  for (const std::string& line : split(read_file(dir / "status"), '\n')) {
    if (line.starts_with("Uid:")) answers.put("server.uid", line.substr(4));
  }
  for (const std::string& entry : base::platform::split_command_line(read_file(dir / "environ")))
    answers.put("server.env." + entry.substr(0, entry.find('=')),
                entry.find('=') == std::string::npos ? "" : entry.substr(entry.find('=') + 1));
  // Still there a second later: the server keeps running in the session by itself.
  std::this_thread::sleep_for(1s);
  answers.put("server.running_after_1s", servers_of(program).empty() ? "0" : "1");

  kill_server_processes(context);
  const bool gone =
      test_support::wait_until([&] { return servers_of(program).empty(); }, 30s, 20ms);
  answers.put("server.gone", gone ? "1" : "0");
  wait_child_or_kill(slot);
  answers.put("slot.empty", slot ? "0" : "1");
}

// Where a root process of the program keeps its configuration.
void probe_program() {
  Answers answers;
  vqz_common::config::set_app_name(common::kAppName);
  answers.put("config2", vqz_common::config::config_path("2").string());
}

// Runs before any test when the container tests start this program inside.
const bool probed = [] {
  const std::string probe = env_or_empty("PELVANTOR_CONTAINER_PROBE");
  if (probe.empty()) return false;
  if (probe == "record") probe_record();
  if (probe == "server") probe_server();
  if (probe == "program") probe_program();
  std::exit(probe == "record" || probe == "server" || probe == "program" ? 0 : 2);
}();

class SessionContainerTest : public test_support::BootedContainerTest {
 protected:
  // The probe's answers; the service's environment in the container is `env`.
  std::map<std::string, std::string> probe(const std::string& name,
                                           std::map<std::string, std::string> env = {}) {
    return probe_answers(name, std::move(env), std::chrono::seconds(180), kAnswer);
  }

  // The record's fields as a seed for the next refresh.
  static std::string seed_of(std::map<std::string, std::string>& answers) {
    std::string seed;
    for (const char* field : kRecordFields)
      seed += (seed.empty() ? "" : "|") + answers[std::string("record.") + field];
    return seed;
  }

  SystemdContainer::Session session(SystemdContainer::SessionOptions options) {
    auto started = box_->start_session(options);
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : SystemdContainer::Session{};
  }

  base::Result<base::ProcessOutput> shell(const std::string& script) {
    return box_->run({"/bin/bash", "-c", script});
  }

  // ann's X11 desktop: a real Xvfb on :5 with a cookie in ~/.Xauthority, started in the
  // session, whose panel (the session's process once the display is up) names the display and
  // the cookie in its environment.
  SystemdContainer::Session x11_desktop_of_ann() { return x11_desktop("ann", '5'); }

  // The same for `user` (added when missing) on the display `number`.
  SystemdContainer::Session x11_desktop(const std::string& user, char number) {
    return test_support::start_x11_desktop(*box_, user, number);
  }

  // Waits until logind no longer counts `id` as an active session (slow where many boxes run).
  void wait_session_gone(const std::string& id) {
    const bool gone = test_support::wait_until(
        [&] {
          auto state = box_->run({"loginctl", "show-session", "-p", "State", "--value", id});
          return !state || !state->success() || !state->out.starts_with("active");
        },
        90s, 100ms);
    if (!gone) ADD_FAILURE() << "session " << id << " still active";
  }
};

TEST_F(SessionContainerTest, X11DesktopWithXvfbIsTrackedUntilItGoes) {
  const auto desktop = x11_desktop_of_ann();
  ASSERT_FALSE(desktop.id.empty());

  auto answers = probe("record");
  EXPECT_EQ(answers["record.sid"], desktop.id);
  EXPECT_EQ(answers["record.username"], "ann");
  EXPECT_EQ(answers["record.uid"], "1000");
  EXPECT_EQ(answers["record.protocol"], "x11");
  EXPECT_EQ(answers["record.display"], ":5");
  EXPECT_EQ(answers["record.xauth"], "/home/ann/.Xauthority");
  EXPECT_EQ(answers["record.home"], "/home/ann");
  EXPECT_EQ(answers["record.wayland_display"], "");
  EXPECT_EQ(answers["record.greeter"], "0");
  // Out of the service the login manager answers; in it the published user, nothing run.
  EXPECT_EQ(answers["user.uncached"], "ann");
  EXPECT_NE(answers["runs.uncached"], "0");
  EXPECT_EQ(answers["user.cached"], "ann");
  EXPECT_EQ(answers["runs.cached"], "0");

  // While the session stays active the next turn keeps the record as it is (no new search: a
  // display changed in the seed stays).
  auto kept = answers;
  kept["record.display"] = ":77";
  answers = probe("record", {{"PROBE_SEED", seed_of(kept)}});
  EXPECT_EQ(answers["record.sid"], desktop.id);
  EXPECT_EQ(answers["record.display"], ":77");
  EXPECT_EQ(answers["record.xauth"], "/home/ann/.Xauthority");

  // The session goes: the record empties, and with it the published user.
  const std::string seed = seed_of(answers);
  ASSERT_TRUE(box_->run({"systemctl", "stop", desktop.unit}));
  wait_session_gone(desktop.id);
  answers = probe("record", {{"PROBE_SEED", seed}});
  for (const char* field : kRecordFields)
    EXPECT_EQ(answers[std::string("record.") + field], "") << field;
  EXPECT_EQ(answers["user.uncached"], "");
  EXPECT_EQ(answers["user.cached"], "");
  EXPECT_NE(answers["runs.cached"], "0");
}

TEST_F(SessionContainerTest, WaylandDesktopByPortalThenByXwaylandThenAGreeter) {
  ASSERT_TRUE(box_->add_user("ann", "ann-pass"));
  ASSERT_TRUE(box_->add_user("gdm", "gdm-pass"));
  SystemdContainer::SessionOptions options;
  options.user = "ann";
  options.type = "wayland";
  const auto desktop = session(options);
  ASSERT_FALSE(desktop.id.empty());
  base::Result<pid_t> portal;
  ASSERT_TRUE(
      portal = box_->start_process("ann", "/usr/libexec/xdg-desktop-portal", {"sleep", "infinity"},
                                   {{"WAYLAND_DISPLAY", "wayland-1"},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                    {"DISPLAY", ":1"},
                                    {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.A1"}}))
      << portal.error().message();

  // Without an Xwayland of the user the portal's environment is the session's.
  auto answers = probe("record");
  EXPECT_EQ(answers["record.sid"], desktop.id);
  EXPECT_EQ(answers["record.username"], "ann");
  EXPECT_EQ(answers["record.protocol"], "wayland");
  EXPECT_EQ(answers["record.wayland_display"], "wayland-1");
  EXPECT_EQ(answers["record.dbus"], "unix:path=/run/user/1000/bus");
  EXPECT_EQ(answers["record.display"], ":1");
  EXPECT_EQ(answers["record.xauth"], "/run/user/1000/.mutter-Xwaylandauth.A1");
  EXPECT_EQ(answers["record.home"], "/home/ann");

  // The portal gone and an Xwayland of ann running (known by its program's name): a session
  // process's environment is read again on the next turn of the still-active session.
  ASSERT_TRUE(box_->run({"kill", std::to_string(*portal)}));
  ASSERT_TRUE(box_->run({"cp", "/usr/bin/sleep", "/usr/local/bin/Xwayland"}));
  base::Result<pid_t> started;
  ASSERT_TRUE(started = box_->start_process("ann", "", {"/usr/local/bin/Xwayland", "infinity"}))
      << started.error().message();
  ASSERT_TRUE(started =
                  box_->start_process("ann", "ibus-daemon", {"sleep", "infinity"},
                                      {{"WAYLAND_DISPLAY", "wayland-0"},
                                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                       {"DISPLAY", ":0"},
                                       {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth.B2"}}))
      << started.error().message();
  answers = probe("record", {{"PROBE_SEED", seed_of(answers)}});
  EXPECT_EQ(answers["record.sid"], desktop.id);
  EXPECT_EQ(answers["record.wayland_display"], "wayland-0");
  EXPECT_EQ(answers["record.display"], ":0");
  EXPECT_EQ(answers["record.xauth"], "/run/user/1000/.mutter-Xwaylandauth.B2");

  // The login screen on Wayland after ann has left: tracked as gdm's, with no display values;
  // out of the service nobody sits at the desktop, in it the published greeter user.
  ASSERT_TRUE(box_->run({"systemctl", "stop", desktop.unit}));
  wait_session_gone(desktop.id);
  options.user = "gdm";
  options.session_class = "greeter";
  const auto greeter = session(options);
  ASSERT_FALSE(greeter.id.empty());
  answers = probe("record");
  EXPECT_EQ(answers["record.sid"], greeter.id);
  EXPECT_EQ(answers["record.username"], "gdm");
  EXPECT_EQ(answers["record.uid"], "1001");
  EXPECT_EQ(answers["record.protocol"], "wayland");
  EXPECT_EQ(answers["record.display"], "");
  EXPECT_EQ(answers["record.xauth"], "");
  EXPECT_EQ(answers["record.greeter"], "1");
  EXPECT_EQ(answers["user.uncached"], "");
  EXPECT_EQ(answers["user.cached"], "gdm");
  EXPECT_EQ(answers["runs.cached"], "0");
}

// The container's sudo policy as it is (root may keep its environment with -E), or with root's
// rule tagged NOSETENV (-E refused, so the server's variables go through env). "Defaults
// !setenv" alone would not do: a rule for the command ALL implies SETENV.
struct SudoPolicy {
  const char* name;
  const char* sudoers;  // a file of /etc/sudoers.d, none when empty
  bool preserves_env;
};
void PrintTo(const SudoPolicy& policy, std::ostream* out) { *out << policy.name; }

class UserServerContainerTest : public SessionContainerTest,
                                public testing::WithParamInterface<SudoPolicy> {};

TEST_P(UserServerContainerTest, ServerRunsAsTheSessionUserWithTheSessionEnvironmentOnly) {
  const std::string program = PELVANTOR_EXE_PATH;
  std::error_code ec;
  if (program.empty() || !fs::exists(program, ec))
    GTEST_SKIP() << "the program is not built at '" << program << "'";
  if (*GetParam().sudoers) {
    SystemdContainer::RunOptions file;
    file.stdin_data = std::string(GetParam().sudoers) + "\n";
    ASSERT_TRUE(box_->run({"tee", "/etc/sudoers.d/zz-policy"}, file));
    ASSERT_TRUE(box_->run({"chmod", "0440", "/etc/sudoers.d/zz-policy"}));
    auto checked = box_->run({"visudo", "-c"});
    ASSERT_TRUE(checked && checked->success()) << (checked ? checked->out + checked->err : "");
  }
  const auto desktop = x11_desktop_of_ann();
  ASSERT_FALSE(desktop.id.empty());
  // ann's shell, whose TERM the server gets (not the service's own).
  base::Result<pid_t> shell_process;
  ASSERT_TRUE(shell_process = box_->start_process("ann", "bash", {"sleep", "infinity"},
                                                  {{"TERM", "rxvt-unicode"}}))
      << shell_process.error().message();

  // A look-alike whose command line reads as a server of the program (as "ps -ef | grep" would
  // see it) while it runs another executable: the clearing of strays leaves it alone.
  base::Result<pid_t> lookalike;
  ASSERT_TRUE(lookalike = box_->start_process("ann", program + " --server", {"sleep", "infinity"}))
      << lookalike.error().message();

  // The service's own environment, none of which but PATH and the locale may reach the server.
  const std::map<std::string, std::string> service{{"TERM", "vt100"},
                                                   {"HOME", "/root"},
                                                   {"DISPLAY", ":99"},
                                                   {"XAUTHORITY", "/root/.Xauthority"},
                                                   {"XDG_RUNTIME_DIR", "/run/user/0"},
                                                   {"PELVANTOR_SERVICE_MARKER", "service-only"},
                                                   {"LC_TIME", "C.UTF-8"}};
  auto answers = probe("server", service);
  auto output = box_->run({"cat", "/tmp/server-output.txt"});
  const std::string shown = output ? output->out : "";
  EXPECT_EQ(answers["record.sid"], desktop.id);
  EXPECT_EQ(answers["sudo_e"], GetParam().preserves_env ? "1" : "0");
  ASSERT_EQ(answers["started"], "1") << shown;
  EXPECT_TRUE(answers["sudo.argv"].starts_with(
      GetParam().preserves_env ? "sudo -E XDG_RUNTIME_DIR=/run/user/1000 -u ann "
                               : "sudo -u ann -- env XDG_RUNTIME_DIR=/run/user/1000 "))
      << answers["sudo.argv"];
  EXPECT_TRUE(answers["sudo.argv"].ends_with(program + " --server")) << answers["sudo.argv"];
  ASSERT_EQ(answers["servers"], "1") << shown;
  EXPECT_EQ(answers["server.uid"], "\t1000\t1000\t1000\t1000");

  EXPECT_EQ(answers["server.env.DISPLAY"], ":5");
  EXPECT_EQ(answers["server.env.XAUTHORITY"], "/home/ann/.Xauthority");
  EXPECT_EQ(answers["server.env.HOME"], "/home/ann");
  EXPECT_EQ(answers["server.env.XDG_RUNTIME_DIR"], "/run/user/1000");
  EXPECT_EQ(answers["server.env.TERM"], "rxvt-unicode");
  EXPECT_EQ(answers["server.env.LC_TIME"], "C.UTF-8");
  EXPECT_FALSE(answers.contains("server.env.PELVANTOR_SERVICE_MARKER"));
  // Beside those only what sudo itself sets for the target user.
  const std::set<std::string> allowed{"DISPLAY",   "XAUTHORITY", "HOME",     "XDG_RUNTIME_DIR",
                                      "TERM",      "PATH",       "LANG",     "LC_TIME",
                                      "SUDO_USER", "SUDO_UID",   "SUDO_GID", "SUDO_COMMAND",
                                      "USER",      "LOGNAME",    "SHELL",    "MAIL"};
  for (const auto& [key, value] : answers) {
    if (!key.starts_with("server.env.")) continue;
    EXPECT_TRUE(allowed.contains(key.substr(11))) << key << "=" << value;
  }

  // The real server keeps running in ann's session until the clearing of strays ends it.
  EXPECT_EQ(answers["server.running_after_1s"], "1") << shown;
  EXPECT_EQ(answers["server.gone"], "1") << shown;
  EXPECT_EQ(answers["slot.empty"], "1");
  auto alive = box_->run({"kill", "-0", std::to_string(*lookalike)});
  EXPECT_TRUE(alive && alive->success()) << "the look-alike was killed";
}

class RootServiceContainerTest : public SessionContainerTest {
 protected:
  using Server = test_support::ProgramServer;
  // Waits until exactly one server runs and `wanted` accepts it; that server, else none.
  std::optional<Server> one_server(const std::string& program,
                                   const std::function<bool(const Server&)>& wanted) {
    return test_support::wait_for_one_server(*box_, program, wanted, [this] {
      return service_log() + test_support::unit_record(*box_, "pelvantor-root-test.service");
    });
  }
  std::string service_log() {
    auto log = shell("cat /root/.local/share/logs/*/service/*.log 2>/dev/null");
    return log ? log->out : "";
  }
  std::string unit_state(const std::string& unit, const char* what) {
    auto state = box_->run({"systemctl", what, unit});
    return state ? std::string(trim_newline(state->out)) : "";
  }
  static std::string_view trim_newline(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
  }
  bool wait_unit(const std::string& unit, const char* what, const std::string& state) {
    return test_support::wait_until([&] { return unit_state(unit, what) == state; }, 60s, 200ms);
  }
};

// The real "--service" keeps one real "--server" for whoever sits at the desktop: ann's on her
// Xvfb display, again after it died, bob's after a switch, root's for the login screen, ann's
// again; SIGINT ends it with "Exit" in its log.
TEST_F(RootServiceContainerTest, KeepsTheServerOfTheDesktopUserAcrossLoginsAndEndsOnSigint) {
  const std::string program = PELVANTOR_EXE_PATH;
  std::error_code ec;
  if (program.empty() || !fs::exists(program, ec))
    GTEST_SKIP() << "the program is not built at '" << program << "'";
  auto ann = x11_desktop("ann", '5');
  ASSERT_FALSE(ann.id.empty());
  // A mark in ann's own configuration.
  ASSERT_TRUE(
      shell("install -d -o ann -m 0700 /home/ann/.config /home/ann/.config/quorvaneinternal"
            " && printf \"[options]\\nprobe-mark = 'from-ann'\\n\" >"
            " /home/ann/.config/quorvaneinternal/QuorvaneInternal2.toml"
            " && chown ann: /home/ann/.config/quorvaneinternal/QuorvaneInternal2.toml"));
  auto started = box_->run(
      {"systemd-run", "--unit=pelvantor-root-test", "--setenv=HOME=/root", program, "--service"});
  ASSERT_TRUE(started && started->success()) << (started ? started->err : "");

  auto first = one_server(program, [](const Server& s) { return s.uid == "1000"; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->display, "DISPLAY=:5");
  // The service's own channel answers root.
  // ann's server takes the root's configuration over "_service" and, the root's being empty,
  // gives it its own: the channel served her (the active user of the session loop's cache).
  const bool synced = test_support::wait_until(
      [&] {
        auto root = shell("cat /root/.config/quorvaneinternal/QuorvaneInternal2.toml 2>/dev/null");
        return root && root->out.find("probe-mark = 'from-ann'") != std::string::npos;
      },
      90s, 200ms);
  EXPECT_TRUE(synced) << service_log();

  // A dead server is replaced.
  ASSERT_TRUE(box_->run({"kill", "-9", first->pid}));
  auto second =
      one_server(program, [&](const Server& s) { return s.uid == "1000" && s.pid != first->pid; });
  ASSERT_TRUE(second);

  // ann leaves, bob comes: his server on his display, hers gone.
  ASSERT_TRUE(box_->run({"systemctl", "stop", ann.unit}));
  wait_session_gone(ann.id);
  auto bob = x11_desktop("bob", '6');
  ASSERT_FALSE(bob.id.empty());
  auto bobs = one_server(program, [](const Server& s) { return s.uid == "1001"; });
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->display, "DISPLAY=:6");

  // The login screen on Wayland: a server as root.
  ASSERT_TRUE(box_->run({"systemctl", "stop", bob.unit}));
  wait_session_gone(bob.id);
  ASSERT_TRUE(box_->add_user("gdm", "gdm-pass"));
  SystemdContainer::SessionOptions greeter_options;
  greeter_options.user = "gdm";
  greeter_options.type = "wayland";
  greeter_options.session_class = "greeter";
  auto greeter = session(greeter_options);
  ASSERT_FALSE(greeter.id.empty());
  ASSERT_TRUE(one_server(program, [](const Server& s) { return s.uid == "0"; }));

  // ann logs in again.
  ASSERT_TRUE(box_->run({"systemctl", "stop", greeter.unit}));
  wait_session_gone(greeter.id);
  ann = x11_desktop("ann", '5');
  ASSERT_TRUE(one_server(program, [](const Server& s) { return s.uid == "1000"; }));

  // SIGINT to the service alone.
  auto main_pid =
      box_->run({"systemctl", "show", "-p", "MainPID", "--value", "pelvantor-root-test.service"});
  ASSERT_TRUE(main_pid && main_pid->success());
  ASSERT_TRUE(box_->run({"kill", "-INT", std::string(trim_newline(main_pid->out))}));
  EXPECT_TRUE(wait_unit("pelvantor-root-test.service", "is-active", "inactive") ||
              unit_state("pelvantor-root-test.service", "is-active") == "failed")
      << unit_state("pelvantor-root-test.service", "is-active");
  const std::string log = service_log();
  EXPECT_NE(log.find("Exit"), std::string::npos) << log;
  // The uinput channels were started (the container has no /dev/uinput for their devices).
  for (const char* line : {"start uinput control service", "start uinput keyboard service",
                           "start uinput mouse service"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

// With "stop-service" set to "Y" the service disables and stops its own unit, by name, at start.
TEST_F(RootServiceContainerTest, StopServiceDisablesAndStopsTheUnit) {
  const std::string program = PELVANTOR_EXE_PATH;
  std::error_code ec;
  if (program.empty() || !fs::exists(program, ec))
    GTEST_SKIP() << "the program is not built at '" << program << "'";
  auto answers = probe("program", {{"HOME", "/root"}});
  const std::string config2 = answers["config2"];
  ASSERT_FALSE(config2.empty());
  SystemdContainer::RunOptions file;
  file.stdin_data.emplace("[options]\nstop-service = 'Y'\n");
  ASSERT_TRUE(box_->run({"mkdir", "-p", fs::path(config2).parent_path().string()}));
  ASSERT_TRUE(box_->run({"tee", config2}, file));
  file.stdin_data =
      "[Unit]\nDescription=root service under test\n[Service]\nEnvironment=HOME=/root\n"
      "ExecStart=" +
      program + " --service\n[Install]\nWantedBy=multi-user.target\n";
  ASSERT_TRUE(box_->run({"tee", "/etc/systemd/system/pelvantor.service"}, file));
  ASSERT_TRUE(box_->run({"systemctl", "daemon-reload"}));
  auto enabled = box_->run({"systemctl", "enable", "--now", "pelvantor.service"});
  ASSERT_TRUE(enabled && enabled->success()) << (enabled ? enabled->err : "");
  EXPECT_TRUE(wait_unit("pelvantor.service", "is-enabled", "disabled"))
      << unit_state("pelvantor.service", "is-enabled");
  EXPECT_TRUE(wait_unit("pelvantor.service", "is-active", "inactive"))
      << unit_state("pelvantor.service", "is-active");
}

INSTANTIATE_TEST_SUITE_P(Policies, UserServerContainerTest,
                         testing::Values(SudoPolicy{"SudoKeepsTheEnvironment", "", true},
                                         SudoPolicy{"SudoRefusesToKeepTheEnvironment",
                                                    "root ALL=(ALL:ALL) NOSETENV: ALL", false}),
                         [](const testing::TestParamInfo<SudoPolicy>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace libquorvane::platform::linux
