// ctest-label: e2e
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <thread>

#include "tests/e2e/cli_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/scoped_env.h"

namespace cli_e2e {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPrivileges = "Installation and administrative privileges required!\n";

class CliTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return run_program(kProgram, args, home_.env());
  }
  test_support::TempHome home_;
};

struct Case {
  std::vector<std::string> args;
  std::string out;
  int status = 0;
};

TEST_F(CliTest, AnswersAndRefusalsOfTheOneShotCommands) {
  const std::vector<Case> cases = {
      {{"--version"}, "1.5.1\n"},
      {{"--version", "--connect", "x"}, "1.5.1\n"},
      {{"--build-date"}, "2026-11-17 10:35\n"},
      // The leading flags disappear wherever they stand.
      {{"--elevate", "--run-as-system", "--version", "--quick_support", "--no-server"}, "1.5.1\n"},
      // An unusable replacement argument waits for nothing and is removed all the same.
      {{"--internal-replace=abc", "--version"}, "1.5.1\n"},
      {{"--version", "--internal-replace=+"}, "1.5.1\n"},
      // The same word in second place is a wrong command, not an answer.
      {{"--connect-later", "--version"}, ""},
      // An empty deep link is no role; the window side reports it as a wrong command.
      {{"quorvaneinternal:///"}, ""},
      {{"--set-id"}, ""},
      {{"--set-id", "123456789"}, kPrivileges},
      {{"--password", "n3w-Secret"}, kPrivileges},
      {{"--password"}, ""},
      {{"--option", "stop-service"}, kPrivileges},
      {{"--option", "stop-service", "Y"}, kPrivileges},
      {{"--config", "host=h,key=k.exe"}, kPrivileges},
      {{"--config", "a", "b"}, ""},
      {{"--deploy", "--token", "t"}, "Cannot deploy an unregistrable device!\n"},
      {{"--assign", "--token", "t", "--note", "n"}, "Cannot assign an unregistrable device!\n"},
      {{"--set-unlock-pin"}, ""},
      {{"--import-config"}, ""},
      {{"--remove", "a", "b"}, ""},
      {{"--cm-clipboard"}, ""},
      {{"-gtk-sudo", "gui"}, ""},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
  }
}

// Every role is built: the whiteboard overlay, the last to come, ends at once and quietly when
// there is no display to draw on.
TEST_F(CliTest, TheWhiteboardRoleIsBuilt) {
  // A copy of the program, so that no server of the tests running beside counts as this one's.
  test_support::TempDir dir;
  const fs::path program = copy_program(dir.path());
  auto env = home_.env();
  env.erase("DISPLAY");
  env.erase("WAYLAND_DISPLAY");
  RunResult r = run_program(program, {"--whiteboard"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// The portal set-up helper answers its one line; keys outside its table reach no package tool.
TEST_F(CliTest, ThePortalSetupRoleIsBuilt) {
  test_support::TempDir dir;
  const fs::path program = copy_program(dir.path());
  RunResult r = run_program(program, {"--internal-portal-setup=bash,-y"}, home_.env());
  const bool manager =
      fs::exists("/usr/bin/apt-get") || fs::exists("/usr/bin/dnf") || fs::exists("/usr/bin/zypper");
  const std::string error =
      ::geteuid() != 0 ? "Für die Einrichtung sind Administratorrechte erforderlich."
      : manager        ? "Für diese Arbeitsumgebung ist kein Paket bekannt."
                       : "Auf diesem Rechner wurde keine unterstützte Paketverwaltung gefunden.";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"changed":false,"error":")" + error +
                       R"(","success":false})"
                       "\n");
  EXPECT_EQ(r.err, "Command failed: " + error + "\n");
}

// The service helper answers its one line and, failing, "Command failed: " on standard error
// with status 1. As root only what changes nothing runs: an unknown word, and "uninstall" under
// an empty /etc/systemd/system of its own, which asks systemctl nothing.
TEST_F(CliTest, TheServiceOperationRoleIsBuilt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper's callers are told apart as root";
  test_support::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path program = copy_program(dir.path());
  const std::string admin = "Für den Dienstvorgang sind Administratorrechte erforderlich.";
  const std::string unknown = "Der Dienstauftrag ist unbekannt.";
  test_support::FakeCommands fake;
  fake.add("systemctl");
  auto env = home_.env();
  env["PATH"] = fake.path_env();

  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const std::string nobody = "--reuid=65534";
  const std::vector<Case> cases = {
      {{"/usr/bin/setpriv", nobody, "--regid=65534", "--clear-groups", program.string(),
        "--internal-service-operation=install"},
       admin},
      {{"/usr/bin/setpriv", nobody, "--regid=65534", "--clear-groups", program.string(),
        "--internal-service-operation=bogus"},
       admin},
      {{program.string(), "--internal-service-operation=Install"}, unknown},
      {{program.string(), "--internal-service-operation="}, unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    RunResult r = run_program(c.argv.front(), {c.argv.begin() + 1, c.argv.end()}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, R"({"error":")" + c.error +
                         R"(","success":false})"
                         "\n");
    EXPECT_EQ(r.err, "Command failed: " + c.error + "\n");
  }

  base::ProcessOptions options;
  options.env = env;
  options.env["TMPDIR"] = "/tmp";
  options.timeout = std::chrono::seconds(20);
  auto setup = program_namespaces();
  setup.tmpfs("/etc/systemd/system");
  auto out = test_support::run_in_namespaces(
      setup, {program.string(), "--internal-service-operation=uninstall"}, options);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "{\"error\":\"\",\"success\":true}\n");
  EXPECT_EQ(out->err, "");
  EXPECT_TRUE(fake.calls("systemctl").empty());
}

// The privileged command role runs: in terminal mode with standard input that is not a
// terminal it ends at once, as a failure, and stops the sudo child it started (whose command,
// where a sudo is installed, is only "true").
TEST_F(CliTest, ThePrivilegedCommandRoleIsBuilt) {
  test_support::TempDir dir;
  const fs::path program = copy_program(dir.path());
  RunResult r = run_program(program, {"-gtk-sudo", "cmd", "true"}, home_.env());
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("not built")));
  EXPECT_THAT(all_logs(home_.root()), ::testing::HasSubstr("Parent error: "));
}

TEST_F(CliTest, GetIdKeepsOneIdAcrossRuns) {
  RunResult first = run({"--get-id"});
  RunResult second = run({"--get-id"});
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9]{6,12}\n"))) << first.out;
  EXPECT_EQ(first.out, second.out);
  EXPECT_TRUE(fs::exists(home_.config_dir() / "quorvaneinternal/QuorvaneInternal.toml"));
}

// Root running the installed program, with the desktop user's server up: the commands that
// carry a secret hand it on for real, and neither the command's log nor the server's holds it.
// Everything runs in namespaces of its own with a private /tmp (where the channels live): the
// folders the test makes are made under a scratch folder that is bound over /tmp inside.
class InstalledRootTest : public ::testing::Test {
 protected:
  InstalledRootTest()
      : tmpdir_({{"TMPDIR", scratch_.path().string()}}),
        program_(copy_program(install_dir_.path())) {}

  // The path a folder made here has inside the namespaces.
  std::string inside(const fs::path& p) const {
    const std::string outer = scratch_.path().string();
    const std::string text = p.string();
    return text.starts_with(outer) ? "/tmp" + text.substr(outer.size()) : text;
  }

  // Runs the installed program once per command line, after the main-channel server has come
  // up; the output of each, then "|".
  std::string run_installed(const std::vector<std::vector<std::string>>& commands) {
    if (!test_support::namespaces_available(kKinds)) return "<no namespaces>";
    test_support::NamespaceSetup setup(kKinds);
    setup.bind(install_dir_.path(), "/usr/local/games")
        .private_tmp(kept_under_tmp(), scratch_.path())
        .hardware_address();
    // The active desktop user is root: its server is the one the commands are routed to. The
    // program asks /usr/bin/loginctl (the system's own before PATH), so the stand-in goes there.
    const fs::path loginctl = install_dir_.path() / "loginctl";
    if (!base::write_file_atomic(loginctl,
                                 "#!/bin/sh\n"
                                 "case \"$*\" in\n"
                                 "  '') printf 'SESSION  UID USER SEAT  TTY\\n"
                                 "      1    0 root seat0 tty1\\n\\n1 sessions listed.\\n' ;;\n"
                                 "  *'-p State 1') echo State=active ;;\n"
                                 "  *'-p Type 1') echo Type=x11 ;;\n"
                                 "  *) exit 1 ;;\n"
                                 "esac\n"))
      return "<no loginctl>";
    fs::permissions(loginctl,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    setup.bind(loginctl, "/usr/bin/loginctl");
    std::string script =
        "\"$0\" & server=$!\n"
        "n=0; until [ -S /tmp/QuorvaneInternal-0/ipc ] || [ $n -ge 200 ]; do\n"
        "  n=$((n + 1)); sleep 0.05; done\n"
        // A server that is still starting on a loaded machine may let a command's first request
        // pass its second: the commands begin once it answers one.
        "late='deadline has elapsed'; n=0\n"
        "while [ \"$(/usr/local/games/pelvantor --option key 2>&1)\" = \"$late\" ] &&\n"
        "  [ $n -lt 20 ]; do n=$((n + 1)); done\n";
    std::vector<std::string> argv = {"sh", "-c", "", PELVANTOR_MAIN_SERVER_PATH};
    int index = 1;
    for (const auto& command : commands) {
      script += "/usr/local/games/pelvantor";
      for (size_t i = 0; i < command.size(); ++i, ++index) {
        script += " \"${" + std::to_string(index) + "}\"";
        argv.push_back(command[i]);
      }
      script += "; echo '|'\n";
    }
    script += "kill \"$server\"; wait \"$server\" 2>/dev/null; exit 0\n";
    argv[2] = script;
    base::ProcessOptions options;
    for (const auto& [key, value] : home_.env()) options.env[key] = inside(value);
    options.env["PATH"] = "/usr/local/games:/usr/sbin:/usr/bin:/sbin:/bin";
    options.unset_env = {"QUORVANE_CUSTOM_CLIENT_KEY", "QUORVANE_CUSTOM_SERVER_KEY", "APPDIR"};
    options.timeout = std::chrono::seconds(60);
    auto out = test_support::run_in_namespaces(setup, argv, options);
    if (!out) return "<not run: " + out.error().message() + ">";
    return out->out;
  }

  static constexpr unsigned kKinds =
      test_support::kMountNamespace | test_support::kPidNamespace | test_support::kNetworkNamespace;
  test_support::TempDir scratch_;
  test_support::ScopedEnv tmpdir_;
  test_support::TempHome home_;
  test_support::TempDir install_dir_;
  fs::path program_;
};

// A "-licensed-" token of the servers: reversed URL-safe Base64 of the JSON record.
std::string server_token(const std::string& json) {
  const size_t size =
      sodium_base64_ENCODED_LEN(json.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, reinterpret_cast<const unsigned char*>(json.data()),
                    json.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(std::strlen(text.c_str()));
  return std::string(text.rbegin(), text.rend());
}

TEST_F(InstalledRootTest, SecretsOfTheCommandsNeverReachTheLog) {
  SKIP_WITHOUT_NAMESPACES(kKinds);
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string token = server_token(R"({"host":"t.example","key":"Key-4714-secret"})");
  const std::string out = run_installed({
      {"--password", "Pw-4711-secret"},
      {"--option", "key", "Opt-4712-secret"},
      {"--option", "key"},
      {"--config", "pelvantor-host=h.example,key=Key-4713-secret,relay=r:1.exe"},
      {"--option", "key"},
      {"--config", "pelvantor-licensed-" + token + ".exe"},
      {"--option", "key"},
  });
  // Each secret reached the server: the password was taken, the options read back from it.
  EXPECT_EQ(out, "Done!\n|\n|\nOpt-4712-secret\n|\n|\nKey-4713-secret\n|\n|\nKey-4714-secret\n|\n");
  const std::string logs = all_logs(home_.home());
  // The logs were written (the server says what it changed, without the value).
  EXPECT_THAT(logs, ::testing::HasSubstr("permanent-password updated"));
  // Not the bare numbers: a log line's microseconds may well read 4711.
  for (const char* secret : {"4711-secret", "4712-secret", "4713-secret", "4714-secret"})
    EXPECT_THAT(logs, ::testing::Not(::testing::HasSubstr(secret))) << secret;
}

TEST_F(CliTest, RemoveDeletesItsOneFileAfterASecond) {
  test_support::TempDir dir;
  auto file = dir.path() / "old-binary";
  ASSERT_TRUE(base::write_file_atomic(file, "x"));
  auto start = std::chrono::steady_clock::now();
  RunResult r = run({"--remove", file.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(base::write_file_atomic(file, "x"));
  run({"--remove", file.string(), "extra"});
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(CliTest, ReplacementWaitsForTheProcessToEnd) {
  auto child = base::spawn_process({"sleep", "0.6"});
  ASSERT_TRUE(child);
  const pid_t pid = *child;
  // Reaped at once when it ends, so that /proc/<pid> goes away.
  std::thread reaper([pid] { waitpid(pid, nullptr, 0); });
  auto start = std::chrono::steady_clock::now();
  RunResult r = run({"--internal-replace=+" + std::to_string(pid), "--version"});
  auto waited = std::chrono::steady_clock::now() - start;
  reaper.join();
  EXPECT_EQ(r.out, "1.5.1\n");
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(CliTest, EmptyListAsksSystemdWhetherTheServiceRuns) {
  test_support::FakeCommands fakes;
  fakes.add("systemctl", test_support::FakeBehaviour::answers("", 0));
  auto env = home_.env();
  env["PATH"] = fakes.path_env();
  RunResult r = run_program(kProgram, {"--no-server"}, env);
  // The main window, which cannot open without a display here.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("Command failed: "));
  EXPECT_EQ(fakes.calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"is-active", "--quiet", "pelvantor.service"}}));
  // "--noinstall" empties the list: the same question is asked.
  run_program(kProgram, {"--connect", "123456789", "--noinstall"}, env);
  EXPECT_EQ(fakes.calls("systemctl").size(), 2u);
  // "--install" disappears while installation is disabled, leaving the list empty.
  run_program(kProgram, {"--install"}, env);
  EXPECT_EQ(fakes.calls("systemctl").size(), 3u);
  // A command never asks.
  run_program(kProgram, {"--get-id"}, env);
  EXPECT_EQ(fakes.calls("systemctl").size(), 3u);
}

// The service switch from the command line. Without systemd ("which systemctl" says no) nothing
// happens; with it the privileged command runs, and here it fails (the stand-in sudo refuses,
// no display to ask on), so the wanted state goes back: stopped after an install, running after
// a removal.
TEST_F(CliTest, ServiceSwitchSetsTheWantedStateBackWhenThePrivilegedCommandFails) {
  const fs::path options = home_.config_dir() / "quorvaneinternal/QuorvaneInternal2.toml";
  auto stopped = [&] {
    auto text = base::read_file(options);
    return text && std::regex_search(*text, std::regex(R"(stop-service\s*=\s*["']Y["'])"));
  };
  for (int which : {1, 0}) {
    SCOPED_TRACE(which);
    test_support::FakeCommands fakes;
    fakes.add("which", test_support::FakeBehaviour::answers("", which));
    fakes.add("sudo", test_support::FakeBehaviour::answers("", 1, "sudo: 1 incorrect password\n"));
    auto env = home_.env();
    env["PATH"] = fakes.path_env();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    RunResult r = run_program(kProgram, {"--install-service"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("not built")));
    EXPECT_EQ(stopped(), which == 0);
    r = run_program(kProgram, {"--uninstall-service"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(stopped());
    EXPECT_EQ(fakes.calls("which"), (std::vector<std::vector<std::string>>(2, {"systemctl"})));
  }
}

// Signed custom client configurations beside a copy of the test program, which takes the key
// from the environment.
class CustomTxtTest : public CliTest {
 protected:
  void SetUp() override { program_ = copy_program(dir_.path(), kTestKeysProgram); }
  void write_custom(const std::string& text) {
    ASSERT_TRUE(base::write_file_atomic(dir_.path() / "custom.txt", text));
  }
  RunResult run_copy(const std::vector<std::string>& args) {
    auto env = home_.env();
    env["QUORVANE_CUSTOM_CLIENT_KEY"] = signer_.public_key();
    return run_program(program_, args, env);
  }
  test_support::TempDir dir_;
  fs::path program_;
  TestSigner signer_;
};

TEST_F(CustomTxtTest, SettingsLockStopsTheSettingsCommands) {
  write_custom(signer_.sign(R"({"disable-settings": "Y", "app-name": "Other"})"));
  for (std::vector<std::string> args : {std::vector<std::string>{"--password", "p"},
                                        {"--set-id", "abcdefg"},
                                        {"--option", "k"},
                                        {"--option", "k", "v"}})
    EXPECT_EQ(run_copy(args).out, "Settings are disabled!\n") << args[0];
  // Not a settings lock: "--config" checks privileges only.
  EXPECT_EQ(run_copy({"--config", "x"}).out, kPrivileges);
  // The name from the file does not last: the configuration lands under the fixed name.
  run_copy({"--get-id"});
  EXPECT_TRUE(fs::exists(home_.config_dir() / "quorvaneinternal/QuorvaneInternal.toml"));
}

TEST_F(CustomTxtTest, BuiltInLocksOfIdPasswordAndPin) {
  write_custom(signer_.sign(R"({"default-settings": {"disable-change-id": "Y",
      "disable-change-permanent-password": "Y", "disable-unlock-pin": "Y"}})"));
  EXPECT_EQ(run_copy({"--set-id"}).out, "Changing ID is disabled!\n");
  EXPECT_EQ(run_copy({"--password", "p"}).out, "Changing permanent password is disabled!\n");
  EXPECT_EQ(run_copy({"--password"}).out, "Changing permanent password is disabled!\n");
  EXPECT_EQ(run_copy({"--set-unlock-pin"}).out, "Unlock PIN is disabled!\n");
}

TEST_F(CustomTxtTest, AFileSignedByAnotherKeyIsIgnored) {
  TestSigner stranger;
  write_custom(stranger.sign(R"({"default-settings": {"disable-unlock-pin": "Y"}})"));
  EXPECT_EQ(run_copy({"--set-unlock-pin"}).out, "");
  EXPECT_THAT(all_logs(home_.home()), ::testing::HasSubstr("Failed to dec custom client config"));
  // Without the key setting the vendor's built-in key decides, which signed neither.
  write_custom(signer_.sign(R"({"default-settings": {"disable-unlock-pin": "Y"}})"));
  EXPECT_EQ(run_program(program_, {"--set-unlock-pin"}, home_.env()).out, "");
  EXPECT_EQ(run_copy({"--set-unlock-pin"}).out, "Unlock PIN is disabled!\n");
}

TEST_F(CustomTxtTest, TheProgramIgnoresTheKeysOfTheEnvironment) {
  write_custom(signer_.sign(R"({"default-settings": {"disable-unlock-pin": "Y"}})"));
  test_support::TempDir shipped_dir;
  const fs::path shipped = copy_program(shipped_dir.path());
  ASSERT_TRUE(base::write_file_atomic(shipped_dir.path() / "custom.txt",
                                      *base::read_file(dir_.path() / "custom.txt")));
  auto env = home_.env();
  env["QUORVANE_CUSTOM_CLIENT_KEY"] = signer_.public_key();
  EXPECT_EQ(run_copy({"--set-unlock-pin"}).out, "Unlock PIN is disabled!\n");
  // The shipped program verifies with the vendor's key alone.
  EXPECT_EQ(run_program(shipped, {"--set-unlock-pin"}, env).out, "");
  EXPECT_THAT(all_logs(home_.home()), ::testing::HasSubstr("Failed to dec custom client config"));
}

TEST_F(CustomTxtTest, AsRootFromAnInstalledLocationTheChecksGoOn) {
  SKIP_WITHOUT_NAMESPACES(kProgramNamespaces);
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The copy appears under /usr, where an installed program lives.
  test_support::NamespaceSetup setup = program_namespaces();
  setup.bind(dir_.path(), "/usr/local/games");
  auto env = home_.env();
  base::ProcessOptions options;
  options.env = env;
  options.env["TMPDIR"] = "/tmp";
  options.unset_env = {"QUORVANE_CUSTOM_CLIENT_KEY"};
  options.timeout = std::chrono::seconds(20);
  auto run_installed = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/games/pelvantor");
    auto out = test_support::run_in_namespaces(setup, args, options);
    return out ? out->out : std::string("<not run>");
  };
  // Root's requests go to the desktop user's server, and there is none here.
  EXPECT_EQ(run_installed({"--password", "p"}), "No --server process found for user main IPC\n");
  // The option map read is the server's alone: without one the failed request says so.
  EXPECT_EQ(run_installed({"--option", "k"}), "No --server process found for user main IPC\n");
  EXPECT_EQ(run_installed({"--option", "k", "v", "w"}), "");
  // The ID change asks the rendezvous servers, and none is reachable in the test's network.
  EXPECT_EQ(run_installed({"--set-id", "abcdefg"}), "Failed to connect to rendezvous server\n");
  EXPECT_EQ(run_installed({"--config", "nothing-here"}), "");
  // The changes go to the server alone: with none to take them, the failed request says so
  // (once for the four servers of a program file name) and root's own files keep nothing.
  EXPECT_EQ(run_installed({"--option", "k", "v"}), "No --server process found for user main IPC\n");
  EXPECT_EQ(run_installed({"--config", "pelvantor-host=h.example,key=K,api=https://a,relay=r:1"}),
            "No --server process found for user main IPC\n");
  auto stored = base::read_file(home_.config_dir() / "quorvaneinternal/QuorvaneInternal2.toml");
  for (const char* text : {"h.example", "https://a", "r:1", "k = 'v'"})
    EXPECT_THAT(stored.value_or(""), ::testing::Not(::testing::HasSubstr(text)));
  EXPECT_EQ(run_installed({"--deploy", "--token", "t"}),
            "Cannot deploy an unregistrable device!\n");
}

}  // namespace
}  // namespace cli_e2e
