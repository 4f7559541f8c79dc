#include "src/internal_relay/service_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;
using test_support::FakeBehaviour;
using test_support::FakeCommands;
using test_support::sh_quote;
using test_support::TempDir;

const std::string kFailed = "Der Dienstvorgang ist fehlgeschlagen. Ursache: ";

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path());
  return found;
}

// Temp folders for the unit file, the program folder, the running program and the system's
// temporary folder; stub pkexec and systemctl.
class ServiceOperationsTest : public ::testing::Test {
 protected:
  ServiceOperationsTest() {
    fs::create_directories(program_folder());
    fs::create_directories(running_folder());
    fs::create_directories(temp_root());
    write_file(running_folder() / "QuorvaneInternal", "the program");
    write_file(running_folder() / "libsciter-gtk.so", std::string("engine\0\xff", 8));
    systemctl("exit 1");
  }

  fs::path unit_file() const { return dir_.path() / "pelvantor.service"; }
  fs::path program_folder() const { return dir_.path() / "opt-pelvantor"; }
  fs::path running_folder() const { return dir_.path() / "running"; }
  fs::path temp_root() const { return dir_.path() / "tmp"; }

  // The stub systemctl's script, its arguments in "$@".
  void systemctl(const std::string& script) {
    fakes_.add("systemctl", FakeBehaviour::runs(script));
  }
  void pkexec(const FakeBehaviour& behaviour) { fakes_.add("pkexec", behaviour); }

  ServiceOperationDeps deps() {
    ServiceOperationDeps d;
    d.unit_file = unit_file();
    d.program_folder = program_folder();
    d.pkexec = (fakes_.bin_dir() / "pkexec").string();
    d.run_systemctl = [this](const std::vector<std::string>& args) {
      std::vector<std::string> argv{(fakes_.bin_dir() / "systemctl").string()};
      argv.insert(argv.end(), args.begin(), args.end());
      auto run = base::run_process(argv);
      return run && run->success();
    };
    d.executable = [this]() -> base::Result<fs::path> {
      return running_folder() / "QuorvaneInternal";
    };
    d.appimage = [this] { return appimage_; };
    d.temp_root = temp_root();
    d.exit_on_ipc_close = &exit_on_ipc_close_;
    d.program_owner = ::getuid();
    d.start_detached = [this](const std::vector<std::string>& argv) -> base::Result<void> {
      started_.push_back(argv);
      if (!start_error_.empty()) return base::make_error(start_error_);
      return {};
    };
    d.end_process = [this](int status) { ended_.push_back(status); };
    return d;
  }

  TempDir dir_;
  FakeCommands fakes_;
  std::optional<std::string> appimage_;
  std::atomic<bool> exit_on_ipc_close_{true};
  std::vector<std::vector<std::string>> started_;
  std::string start_error_;
  std::vector<int> ended_;
};

struct HelperCase {
  const char* name;
  FakeBehaviour pkexec;
  std::string result;
};

TEST_F(ServiceOperationsTest, TheHelpersRunsReadAsTheResult) {
  const std::string ok = R"({"error":"","success":true})";
  const std::vector<HelperCase> cases = {
      {"success", FakeBehaviour::answers(ok + "\n"), "ready"},
      {"log lines before the answer",
       FakeBehaviour::answers("Starting\nnot { json\n" + ok + "\ntrailing\n"), "ready"},
      {"CRLF", FakeBehaviour::answers(ok + "\r\n"), "ready"},
      {"126 although the answer is success", FakeBehaviour::answers(ok + "\n", 126),
       kFailed + "Die Abfrage des Administratorpassworts wurde abgebrochen."},
      {"127", FakeBehaviour::answers(ok + "\n", 127),
       kFailed + "Die Administratorrechte wurden nicht erteilt."},
      {"the helper's own error",
       FakeBehaviour::answers(R"({"error":"Der Dienstauftrag ist unbekannt.","success":false})"
                              "\n"),
       kFailed + "Der Dienstauftrag ist unbekannt."},
      {"success true but exit 3 with an error",
       FakeBehaviour::answers(R"({"error":"Teilweise","success":true})"
                              "\n",
                              3),
       kFailed + "Teilweise"},
      {"success true but exit 3 without an error",
       FakeBehaviour::answers(R"({"success":true})"
                              "\n",
                              3),
       kFailed + "Der Dienstvorgang ist fehlgeschlagen."},
      {"success as text",
       FakeBehaviour::answers(R"({"success":"true"})"
                              "\n"),
       kFailed + "Der Dienstvorgang ist fehlgeschlagen."},
      {"an empty error text",
       FakeBehaviour::answers(R"({"error":"","success":false})"
                              "\n",
                              1),
       kFailed},
      {"a repeated key",
       FakeBehaviour::answers(R"({"success":false,"success":true})"
                              "\n"),
       kFailed + "Der Dienstvorgang ist fehlgeschlagen."},
      {"no JSON line", FakeBehaviour::answers("Starting\n", 1, "  Command failed: kaputt \n"),
       kFailed + "Der Dienstvorgang hat keine Bestätigung hinterlegt. Command failed: kaputt"},
      {"bytes that are not UTF-8", FakeBehaviour::answers("\xff\xfe\n", 1, "\xff"),
       kFailed + "Der Dienstvorgang hat keine Bestätigung hinterlegt. \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkexec(c.pkexec);
    exit_on_ipc_close_ = true;
    EXPECT_EQ(service_operation_thread(deps(), ServiceOperation::kUpdate), c.result);
    // After success the window is restarted, so a Close stays harmless until then.
    EXPECT_EQ(exit_on_ipc_close_.load(), c.result != "ready");
  }
  // Outside an AppImage pkexec runs the running program itself, and no folder is made.
  const auto calls = fakes_.calls("pkexec");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(),
            (std::vector<std::string>{(running_folder() / "QuorvaneInternal").string(),
                                      "--internal-service-operation=update"}));
  EXPECT_TRUE(entries(temp_root()).empty());
}

TEST_F(ServiceOperationsTest, PkexecMissingAndAnExecutableNotFound) {
  auto d = deps();
  d.pkexec = (dir_.path() / "no-pkexec").string();
  EXPECT_EQ(service_operation_thread(d, ServiceOperation::kInstall),
            kFailed + "Das Programm „pkexec“ fehlt. Installieren Sie bitte polkit.");
  EXPECT_TRUE(exit_on_ipc_close_);
  d.executable = []() -> base::Result<fs::path> { return base::make_error("No such process"); };
  EXPECT_EQ(service_operation_thread(d, ServiceOperation::kInstall), kFailed + "No such process");
}

TEST_F(ServiceOperationsTest, AnAppImageRunsAPrivateCopyThatIsRemovedAfterwards) {
  appimage_ = "/home/ann/Pelvantor.AppImage";
  // The stub tells where its program lies, what it holds and how its folder is guarded.
  const fs::path seen = dir_.path() / "seen";
  pkexec(
      FakeBehaviour::runs("d=$(dirname \"$1\"); { echo \"$1\"; stat -c %a \"$d\"; cat \"$1\"; "
                          "echo; stat -c %a \"$1\" \"$d/libsciter-gtk.so\"; } > " +
                          sh_quote(seen.string()) + "; echo '{\"error\":\"\",\"success\":true}'"));
  EXPECT_EQ(service_operation_thread(deps(), ServiceOperation::kReplace), "ready");
  std::istringstream report(read_file(seen));
  std::string program, folder_mode, content, program_mode, library_mode;
  std::getline(report, program);
  std::getline(report, folder_mode);
  std::getline(report, content);
  std::getline(report, program_mode);
  std::getline(report, library_mode);
  EXPECT_EQ(fs::path(program).parent_path().parent_path(), temp_root());
  EXPECT_TRUE(fs::path(program).parent_path().filename().string().starts_with("pelvantor-service-"))
      << program;
  EXPECT_EQ(fs::path(program).filename(), "QuorvaneInternal");
  EXPECT_EQ(folder_mode, "700");
  EXPECT_EQ(content, "the program");
  EXPECT_EQ(program_mode, "700");
  EXPECT_EQ(library_mode, "600");
  EXPECT_EQ(fakes_.calls("pkexec").back().back(), "--internal-service-operation=replace");
  EXPECT_TRUE(entries(temp_root()).empty());

  // Two copies never share a folder.
  auto first = prepare_helper_program(deps());
  auto second = prepare_helper_program(deps());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->temporary_folder && second->temporary_folder);
  EXPECT_NE(*first->temporary_folder, *second->temporary_folder);
  EXPECT_EQ(read_file(*first->temporary_folder / "libsciter-gtk.so"),
            std::string("engine\0\xff", 8));
}

TEST_F(ServiceOperationsTest, ACopyThatFailsLeavesNoFolder) {
  appimage_ = "";
  pkexec(FakeBehaviour::answers("{\"error\":\"\",\"success\":true}\n"));
  fs::remove(running_folder() / "libsciter-gtk.so");
  EXPECT_EQ(service_operation_thread(deps(), ServiceOperation::kInstall),
            kFailed +
                "„libsciter-gtk.so“ konnte nicht für den Dienstvorgang kopiert werden. Ursache: "
                "No such file or directory");
  EXPECT_TRUE(entries(temp_root()).empty());

  // A link in the program's folder is not followed.
  write_file(dir_.path() / "elsewhere", "secret");
  fs::create_symlink(dir_.path() / "elsewhere", running_folder() / "libsciter-gtk.so");
  auto copied = prepare_helper_program(deps());
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().message().find("„libsciter-gtk.so“ konnte nicht"), std::string::npos);
  EXPECT_TRUE(entries(temp_root()).empty());

  auto d = deps();
  d.executable = []() -> base::Result<fs::path> { return fs::path("QuorvaneInternal"); };
  auto no_parent = prepare_helper_program(d);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "Der Programmordner fehlt.");
  EXPECT_TRUE(fakes_.calls("pkexec").empty());
}

TEST_F(ServiceOperationsTest, ASecondStartWhilePendingStartsNothing) {
  const fs::path go = dir_.path() / "go";
  pkexec(FakeBehaviour::runs("while [ ! -e " + sh_quote(go.string()) +
                             " ]; do sleep 0.05; done; echo '{\"error\":\"\",\"success\":true}'"));
  ServiceOperations operations(deps());
  EXPECT_EQ(operations.service_result(), "");
  operations.run_internal_service_operation(ServiceOperation::kInstall);
  EXPECT_EQ(operations.service_result(), "pending");
  operations.run_internal_service_operation(ServiceOperation::kUninstall);
  operations.run_internal_service_operation(ServiceOperation::kInstall);
  write_file(go, "");
  ASSERT_TRUE(test_support::wait_until([&] { return operations.service_result() != "pending"; },
                                       std::chrono::minutes(1), std::chrono::milliseconds(100)));
  EXPECT_EQ(operations.service_result(), "ready");
  EXPECT_EQ(
      fakes_.calls("pkexec"),
      (std::vector<std::vector<std::string>>{{(running_folder() / "QuorvaneInternal").string(),
                                              "--internal-service-operation=install"}}));
  // A finished operation lets the next one start.
  pkexec(FakeBehaviour::answers("", 127));
  operations.run_internal_service_operation(ServiceOperation::kUninstall);
  ASSERT_TRUE(test_support::wait_until([&] { return operations.service_result() != "pending"; },
                                       std::chrono::minutes(1), std::chrono::milliseconds(100)));
  EXPECT_EQ(operations.service_result(), kFailed + "Die Administratorrechte wurden nicht erteilt.");
}

struct StateCase {
  const char* name;
  std::string systemctl;
  bool unit_file;
  std::string state;
};

TEST_F(ServiceOperationsTest, TheServiceState) {
  const std::string no_systemd =
      "error:Auf diesem Rechner fehlt systemd. Der Pelvantordienst setzt systemd voraus.";
  const std::vector<StateCase> cases = {
      {"no systemd", "exit 1", true, no_systemd},
      {"classic enabled but stopped",
       R"(case "$1" in --version|is-enabled) exit 0;; *) exit 3;; esac)", true, "classic"},
      {"classic active", R"(case "$1" in --version|is-active) exit 0;; *) exit 1;; esac)", false,
       "classic"},
      {"managed installed", R"(case "$1" in --version) exit 0;; *) exit 1;; esac)", true,
       "installed"},
      {"nothing", R"(case "$1" in --version) exit 0;; *) exit 1;; esac)", false, "none"},
  };
  const std::vector<std::vector<std::string>> classic_checks = {
      {"is-enabled", "--quiet", "quorvane.service"}, {"is-active", "--quiet", "quorvane.service"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemctl(c.systemctl);
    fs::remove(unit_file());
    if (c.unit_file) write_file(unit_file(), "[Unit]\n");
    EXPECT_EQ(get_internal_service_state(deps()), c.state);
    EXPECT_EQ(is_internal_service_installed(deps()), c.unit_file);
    // With systemd both classic checks are asked, whatever the first says.
    const auto calls = fakes_.calls("systemctl");
    if (c.state != no_systemd) {
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(std::vector(calls.end() - 2, calls.end()), classic_checks);
    } else {
      EXPECT_EQ(calls.back(), std::vector<std::string>{"--version"});
    }
  }
}

TEST_F(ServiceOperationsTest, TheUpgradeFollowsTheInstalledVersion) {
  const fs::path version = program_folder() / "installed-version";
  EXPECT_FALSE(needs_internal_service_upgrade(deps()));  // no unit file, no version
  write_file(unit_file(), "[Unit]\n");
  EXPECT_TRUE(needs_internal_service_upgrade(deps()));  // no version file: 0.0.0
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.12.2\n", false}, {"1.12.x", false},
      {"1.12.1", true},    {" 1.9 \n", true},
      {"1.12.3", false},   {"1.12.2.0", false},
      {"1.12", true},      {"", false},
      {"1.12.\xff", true}, {std::string(5000, '1'), true},
  };
  for (const auto& [text, upgrade] : cases) {
    write_file(version, text);
    EXPECT_EQ(needs_internal_service_upgrade(deps()), upgrade) << text.substr(0, 20);
  }
  fs::remove(unit_file());
  write_file(version, "1.0");
  EXPECT_FALSE(needs_internal_service_upgrade(deps()));
}

TEST_F(ServiceOperationsTest, TheRestartRunsOnlyAGuardedProgram) {
  const fs::path program = program_folder() / "QuorvaneInternal";
  write_file(program, "#!/bin/sh\n");
  fs::permissions(program_folder(), fs::perms(0755));
  fs::permissions(program, fs::perms(0755));
  const std::string replace = "--internal-replace=" + std::to_string(::getpid());

  EXPECT_EQ(restart_from_program_folder(deps()), "");
  systemctl(R"(case "$1 $3" in "is-active pelvantor.service") exit 0;; *) exit 1;; esac)");
  EXPECT_EQ(restart_from_program_folder(deps()), "");
  EXPECT_EQ(started_,
            (std::vector<std::vector<std::string>>{{program.string(), replace},
                                                   {program.string(), "--no-server", replace}}));
  EXPECT_EQ(ended_, (std::vector<int>{0, 0}));

  start_error_ = "Permission denied";
  EXPECT_EQ(restart_from_program_folder(deps()), "Permission denied");
  EXPECT_EQ(ended_.size(), 2u);
  start_error_.clear();
  started_.clear();

  const auto refused = [this](const char* why) {
    SCOPED_TRACE(why);
    const std::string text = restart_from_program_folder(deps());
    EXPECT_NE(text.find("wird nicht gestartet"), std::string::npos) << text;
  };
  fs::permissions(program, fs::perms(0775));
  refused("a group-writable program");
  fs::permissions(program, fs::perms(0757));
  refused("a program anyone may write");
  fs::permissions(program, fs::perms(0755));
  fs::permissions(program_folder(), fs::perms(0777));
  refused("a folder anyone may write");
  fs::permissions(program_folder(), fs::perms(0755));
  ASSERT_EQ(::chown(program.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0, ::getuid() == 0);
  if (::getuid() == 0) refused("a program of another user");
  ASSERT_EQ(::chown(program.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
  {
    auto d = deps();
    d.program_owner = ::getuid() + 1;
    EXPECT_NE(restart_from_program_folder(d).find("wird nicht gestartet"), std::string::npos);
  }
  fs::rename(program, dir_.path() / "real");
  fs::create_symlink(dir_.path() / "real", program);
  refused("a link");
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(ended_.size(), 2u);
}

TEST_F(ServiceOperationsTest, EndingTheSessionsSendsTheOptionAndLogsAFailure) {
  auto& logs = vqz_common::log::LogCapture::get();
  logs.take();
  std::vector<std::pair<std::string, std::string>> sent;
  std::string error;
  auto d = deps();
  d.send_server_option = [&](const std::string& key,
                             const std::string& value) -> base::Result<void> {
    sent.emplace_back(key, value);
    if (!error.empty()) return base::make_error(error);
    return {};
  };
  end_internal_sessions(d);
  error = "Connection refused";
  end_internal_sessions(d);
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"internal-end-sessions", ""}, {"internal-end-sessions", ""}}));
  EXPECT_EQ(logs.count(logs.take(), "Failed to end remote sessions: Connection refused"), 1u);
  EXPECT_EQ(copy_internal_to_desktop(),
            "Diese Funktion gibt es nur in der internen Windows-Fassung.");
  EXPECT_EQ(service_operation_of(4), std::nullopt);
  EXPECT_EQ(service_operation_of(1), ServiceOperation::kReplace);
}

}  // namespace
}  // namespace libquorvane::internal_relay
