#include "src/platform/linux/sudo_env.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// One process of a /proc-like tree: its status names the uid, its environ the entries.
void add_process(const fs::path& proc, int pid, std::uint32_t uid,
                 const std::vector<std::string>& environ) {
  const fs::path dir = proc / std::to_string(pid);
  fs::create_directories(dir);
  std::ofstream(dir / "status") << "Name:\tproc" << pid << "\nUid:\t" << uid << "\t" << uid << "\t"
                                << uid << "\t" << uid << "\n";
  std::ofstream out(dir / "environ", std::ios::binary);
  for (const auto& entry : environ) out << entry << '\0';
}

TEST(SudoEnvTest, SessionVariablesComeFromTheLowestPidOfTheUserThatNamesADisplay) {
  test_support::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  // Another user's session, and the user's own processes without a display, come first.
  add_process(proc, 10, 1001, {"DISPLAY=:1", "XDG_RUNTIME_DIR=/run/user/1001"});
  add_process(proc, 20, 1000, {"HOME=/home/u", "XDG_RUNTIME_DIR=/run/user/1000"});
  add_process(proc, 300, 1000,
              {"DISPLAY=:0", "XDG_RUNTIME_DIR=/run/user/1000", "TOKEN=secret",
               "XAUTHORITY=/run/user/1000/xauth_Ab12",
               "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "NOEQUALS",
               std::string("WAYLAND_DISPLAY=wl-\xff\xfe")});
  add_process(proc, 40, 1000, {"DISPLAY=:9"});  // a lower pid than 300 wins
  add_process(proc, 41, 1000, {"DISPLAY="});    // an empty display names none
  EXPECT_EQ(desktop_session_env(1000, proc, dir.path() / "run"), (Env{{"DISPLAY", ":9"}}));

  fs::remove_all(proc / "40");
  EXPECT_EQ(desktop_session_env(1000, proc, dir.path() / "run"),
            (Env{{"DISPLAY", ":0"},
                 {"XAUTHORITY", "/run/user/1000/xauth_Ab12"},
                 {"XDG_RUNTIME_DIR", "/run/user/1000"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                 {"WAYLAND_DISPLAY", std::string("wl-\xff\xfe")}}));
  // Nobody of that user shows a display: nothing (no runtime folder exists either).
  EXPECT_EQ(desktop_session_env(1002, proc, dir.path() / "run"), Env{});
}

TEST(SudoEnvTest, RuntimeFolderAndBusFallBackToTheUsersRunFolder) {
  test_support::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  const fs::path run = dir.path() / "run";
  add_process(proc, 5, 1000, {"WAYLAND_DISPLAY=wayland-0"});
  fs::create_directories(run / "1000");
  EXPECT_EQ(desktop_session_env(1000, proc, run),
            (Env{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", (run / "1000").string()}}));
  std::ofstream(run / "1000" / "bus") << "";
  EXPECT_EQ(desktop_session_env(1000, proc, run)["DBUS_SESSION_BUS_ADDRESS"],
            "unix:path=" + (run / "1000" / "bus").string());
}

// An empty runtime folder with no run folder of the user names no folder: a "bus" in the
// service's working folder is not taken for the session's bus.
TEST(SudoEnvTest, AnEmptyRuntimeFolderNamesNoBus) {
  test_support::TempDir dir;
  const fs::path proc = dir.path() / "proc";
  add_process(proc, 5, 1000, {"DISPLAY=:0", "XDG_RUNTIME_DIR="});
  std::ofstream(dir.path() / "bus") << "";
  struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
  } in_folder(dir.path());
  EXPECT_EQ(desktop_session_env(1000, proc, dir.path() / "run"), (Env{{"DISPLAY", ":0"}}));
}

using Words = std::vector<std::string>;

std::size_t log_count(std::string_view part) {
  return vqz_common::log::LogCapture::count(vqz_common::log::LogCapture::get().text(), part);
}

bool contains(const Words& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

TEST(SudoEnvTest, BothCommandFormsAndTheNameRule) {
  test_support::ScopedEnv own(
      {{"SUDO_ENV_TEST_OWN", "ours"}, {"LANG", "de_DE.UTF-8"}, {"LC_TIME", "C"}});
  const UserPair ann{"1000", "ann"};
  const EnvPairs env{
      {"DISPLAY", ":0"}, {"BAD-KEY", "x"}, {"1BAD", "x"}, {"", "x"}, {"TERM", "xterm"}};
  vqz_common::log::LogCapture::get().clear();
  // Without -E: the pairs become words of env (names checked), nothing in sudo's environment.
  auto plain = sudo_command(false, ann, "/opt/app/app", {"--cm", "x y"}, env);
  EXPECT_EQ(plain.argv, (Words{"sudo", "-u", "ann", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
                               "DISPLAY=:0", "TERM=xterm", "/opt/app/app", "--cm", "x y"}));
  EXPECT_TRUE(plain.options.env.empty());
  EXPECT_EQ(log_count("Skipping environment variable with invalid key: 'BAD-KEY'. Only "
                      "[A-Za-z_][A-Za-z0-9_]* are allowed in sudo context."),
            1u);
  EXPECT_EQ(log_count("Skipping environment variable with invalid key: "), 3u);

  // With -E: the pairs as given go into sudo's environment, no name check.
  vqz_common::log::LogCapture::get().clear();
  auto kept = sudo_command(true, ann, "/opt/app/app", {"--cm", "x y"}, env);
  EXPECT_EQ(kept.argv, (Words{"sudo", "-E", "XDG_RUNTIME_DIR=/run/user/1000", "-u", "ann",
                              "/opt/app/app", "--cm", "x y"}));
  EXPECT_EQ(
      kept.options.env,
      (Env{{"DISPLAY", ":0"}, {"BAD-KEY", "x"}, {"1BAD", "x"}, {"", "x"}, {"TERM", "xterm"}}));
  EXPECT_EQ(log_count("Skipping environment variable"), 0u);

  // Of this process's own environment sudo sees the search path and the locale only.
  for (const auto* command : {&plain, &kept}) {
    const Words& dropped = command->options.unset_env;
    EXPECT_TRUE(contains(dropped, "SUDO_ENV_TEST_OWN"));
    for (const char* kept_name : {"PATH", "LANG", "LC_TIME"}) {
      EXPECT_FALSE(contains(dropped, kept_name)) << kept_name;
    }
    EXPECT_FALSE(command->options.capture_stdout);
  }

  // A program path that is not UTF-8: its bytes as a word of env, the empty text after -E.
  const fs::path odd("/opt/\xff/app");
  EXPECT_EQ(sudo_command(false, ann, odd, {}, {}).argv.back(), odd.native());
  EXPECT_EQ(sudo_command(true, ann, odd, {}, {}).argv.back(), "");
}

// The desktop user and its session as the test sets them; the program is /opt/app/app and each
// start is recorded.
class FixedUsers final : public DesktopUsers {
 public:
  explicit FixedUsers(UserPair active) : active_(std::move(active)) {}
  UserPair active_user_for_sudo() override {
    ++asked;
    return active_;
  }
  Env session_env(std::uint32_t uid) override {
    return Env{{"DISPLAY", ":" + std::to_string(uid)}, {"XDG_RUNTIME_DIR", "/elsewhere"}};
  }
  int asked = 0;

 private:
  UserPair active_;
};

class FixedStarter final : public ProcessStarter {
 public:
  explicit FixedStarter(bool preserves) : preserves_(preserves) {}
  base::Result<fs::path> executable() override {
    if (!exe_ok) return base::make_error("no executable");
    return fs::path("/opt/app/app");
  }
  base::Result<pid_t> spawn(const Words& argv, const base::ProcessOptions& options) override {
    starts.push_back(argv);
    last_env = options.env;
    return 77;
  }
  bool sudo_preserves_env() override { return preserves_; }
  bool exe_ok = true;
  std::vector<Words> starts;
  Env last_env;

 private:
  bool preserves_;
};

TEST(SudoEnvTest, RunWithSudoEnvTakesTheGivenOrActiveUserAndTheSessionVariables) {
  {
    FixedUsers users({"1000", "ann"});
    FixedStarter starter(false);
    EXPECT_EQ(run_with_sudo_env({"--cm"}, std::nullopt,
                                std::pair<std::string, std::string>{"EXTRA", "1"}, users, starter),
              77);
    ASSERT_EQ(starter.starts.size(), 1u);
    // The runtime folder is the word's, not the session's.
    EXPECT_EQ(starter.starts[0],
              (Words{"sudo", "-u", "ann", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
                     "DISPLAY=:1000", "EXTRA=1", "/opt/app/app", "--cm"}));
  }
  {
    // A given user is used as it is; the active one is not asked.
    FixedUsers users({"1000", "ann"});
    FixedStarter starter(true);
    EXPECT_TRUE(run_with_sudo_env({"--cm"}, UserPair{"1001", "bob"}, std::nullopt, users, starter));
    EXPECT_EQ(users.asked, 0);
    EXPECT_EQ(starter.starts.at(0), (Words{"sudo", "-E", "XDG_RUNTIME_DIR=/run/user/1001", "-u",
                                           "bob", "/opt/app/app", "--cm"}));
    EXPECT_EQ(starter.last_env, (Env{{"DISPLAY", ":1001"}}));
  }
  for (bool exe_ok : {true, false}) {
    // Nobody at the desktop: "No valid uid" (after the executable's own error), nothing started.
    FixedUsers users({"", ""});
    FixedStarter starter(false);
    starter.exe_ok = exe_ok;
    auto started = run_with_sudo_env({"--cm"}, std::nullopt, std::nullopt, users, starter);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), exe_ok ? "No valid uid" : "no executable");
    EXPECT_TRUE(starter.starts.empty());
  }
}

TEST(SudoEnvTest, BothFormsAgainstAStubSudoSkipTheInvalidNameOnlyAsWords) {
  test_support::ScopedEnv own(Env{{"SUDO_ENV_TEST_OWN", "ours"}});
  for (bool preserves : {true, false}) {
    SCOPED_TRACE(preserves ? "-E" : "env");
    test_support::FakeCommands commands;
    const fs::path env_file = commands.bin_dir().parent_path() / "sudo-env";
    commands.add("sudo", test_support::FakeBehaviour::records_environment(env_file));
    commands.install_path();
    struct Starter final : MachineProcessStarter {
      bool preserves = false;
      base::Result<fs::path> executable() override { return fs::path("/opt/app/app"); }
      bool sudo_preserves_env() override { return preserves; }
    } starter;
    starter.preserves = preserves;
    FixedUsers users({"1000", "ann"});
    vqz_common::log::LogCapture::get().clear();
    auto pid =
        run_with_sudo_env({"--cm"}, std::nullopt,
                          std::pair<std::string, std::string>{"BAD-NAME", "v"}, users, starter);
    ASSERT_TRUE(pid) << pid.error().message();
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    const auto calls = commands.calls("sudo");
    ASSERT_EQ(calls.size(), 1u);
    Env env;
    std::ifstream in(env_file);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_FALSE(env.contains("SUDO_ENV_TEST_OWN"));
    if (preserves) {
      EXPECT_EQ(calls[0], (Words{"-E", "XDG_RUNTIME_DIR=/run/user/1000", "-u", "ann",
                                 "/opt/app/app", "--cm"}));
      EXPECT_EQ(env["DISPLAY"], ":1000");
      EXPECT_EQ(env["BAD-NAME"], "v");
      EXPECT_EQ(log_count("Skipping environment variable"), 0u);
    } else {
      EXPECT_EQ(calls[0], (Words{"-u", "ann", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
                                 "DISPLAY=:1000", "/opt/app/app", "--cm"}));
      EXPECT_FALSE(env.contains("DISPLAY"));
      EXPECT_FALSE(env.contains("BAD-NAME"));
      EXPECT_EQ(log_count("Skipping environment variable with invalid key: 'BAD-NAME'."), 1u);
    }
  }
}

TEST(SudoEnvTest, ActiveUserPrefersTheCache) {
  MachineDesktopUsers users([] { return std::optional<UserPair>(UserPair{"1000", "ann"}); });
  EXPECT_EQ(users.active_user_for_sudo(), (UserPair{"1000", "ann"}));
}

TEST(SudoEnvTest, ProbeAnswers) {
  const std::string probe = "__QUORVANE_SUDO_E_TEST_" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<base::ProcessOutput> output;  // none: sudo cannot start
    bool preserves;
  };
  auto out = [](int code, std::string text) {
    base::ProcessOutput o;
    o.exit_code = code;
    o.out = std::move(text);
    return o;
  };
  const Case cases[] = {
      {"kept", "root", out(0, "A=b\n" + probe + "=1\n"), true},
      {"not kept", "root", out(0, "A=b\n"), false},
      {"another value", "root", out(0, probe + "=10\n"), true},  // a substring, as asked
      {"refused", "root", out(1, probe + "=1\n"), false},
      {"not startable", "root", std::nullopt, false},
      {"not root", "ann", out(0, probe + "=1\n"), false},
      {"no name", std::nullopt, out(0, probe + "=1\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vqz_common::log::LogCapture::get().clear();
    int runs = 0;
    const bool preserves = probe_sudo_e_preserves_env(
        c.user,
        [&](const Words& argv,
            const base::ProcessOptions& options) -> base::Result<base::ProcessOutput> {
          ++runs;
          EXPECT_EQ(argv, (Words{"sudo", "-n", "-E", "env"}));
          EXPECT_EQ(options.env, (Env{{probe, "1"}}));
          if (!c.output) return base::make_error("Command not found: sudo");
          return *c.output;
        });
    EXPECT_EQ(preserves, c.preserves);
    const bool root = c.user == std::optional<std::string>("root");
    EXPECT_EQ(runs, root ? 1 : 0);
    EXPECT_EQ(log_count("Not running as root, SUDO_E_PRESERVES_ENV check skipped"), root ? 0u : 1u);
  }
}

TEST(SudoEnvTest, ProbeAgainstAStubSudo) {
  // A sudo that keeps the environment it is given, and one that resets it.
  for (const auto& [script, preserves] : std::vector<std::pair<std::string, bool>>{
           {"shift 2; exec \"$@\"", true}, {"shift 2; exec /usr/bin/env -i \"$@\"", false}}) {
    test_support::FakeCommands commands;
    commands.add("sudo", test_support::FakeBehaviour::runs(script));
    commands.install_path();
    EXPECT_EQ(probe_sudo_e_preserves_env("root",
                                         [](const Words& argv, const base::ProcessOptions& o) {
                                           return base::run_process(argv, o);
                                         }),
              preserves)
        << script;
    EXPECT_EQ(commands.calls("sudo"), (std::vector<Words>{{"-n", "-E", "env"}}));
  }
}

TEST(SudoEnvTest, NologinShellsAndFlatpak) {
  for (const auto& [shell, nologin] :
       std::vector<std::pair<std::string, bool>>{{"/bin/false", true},
                                                 {"/usr/sbin/nologin", true},
                                                 {"/bin/bash", false},
                                                 {"", false},
                                                 {"/sbin/nologin ", false}}) {
    EXPECT_EQ(is_nologin_shell(shell), nologin) << shell;
  }
  test_support::TempDir dir;
  // nobody has /usr/sbin/nologin on this machine's user database; root does not.
  EXPECT_TRUE(is_nologin_shell_user_of(65534, dir.path() / "no-flatpak"));
  EXPECT_FALSE(is_nologin_shell_user_of(0, dir.path() / "no-flatpak"));
  std::ofstream(dir.path() / "flatpak-info") << "[Application]\n";
  EXPECT_FALSE(is_nologin_shell_user_of(65534, dir.path() / "flatpak-info"));
}

TEST(SudoEnvTest, EnvironmentNames) {
  for (const char* good : {"A", "_", "DISPLAY", "a_1", "_X9"}) EXPECT_TRUE(is_valid_env_name(good));
  for (const char* bad : {"", "1A", "A-B", "A=B", "A B", "\xc3\xa9"}) {
    EXPECT_FALSE(is_valid_env_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace libquorvane::platform::linux
