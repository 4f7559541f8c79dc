// The managed service from the desktop user's main window to the running service, all real, in
// a booted container (SystemdContainer): the window's operations through the real pkexec and
// polkit to the real helper, the unit's real "--service" starting the user's real "--server" on
// her Xvfb display, the window's state checks, an update from another copy of the program, the
// self-update of the service kind against a local HTTPS update server, and the removal.
//
// This program is its own driver: inside the container, run as the desktop user with
// PELVANTOR_CONTAINER_PROBE set, it plays the main window's side and prints what it saw.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/hex_text.h"
#include "libs/base/process.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/transport/tls_test_support.h"
#include "src/internal_relay/service_operations.h"
#include "src/internal_relay/update_check.h"
#include "src/internal_relay/update_install.h"
#include "tests/support/container_desktop.h"
#include "tests/support/systemd_container.h"
#include "tests/support/wait_until.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ProgramServer;

constexpr const char* kAnswer = "answer ";
// The built program in the container's own tree beside a stand-in for the HTML engine (the
// service never loads it), a second copy of it at another path with another stand-in, and a
// third under its installed name as an AppImage's mounted folder holds it.
constexpr const char* kProgram = "/usr/local/lib/pelvantor-build/pelvantor";
constexpr const char* kCopy = "/usr/local/lib/pelvantor-copy/pelvantor";
constexpr const char* kImage = "/usr/local/lib/pelvantor-image/QuorvaneInternal";
constexpr const char* kUnitFile = "/etc/systemd/system/pelvantor.service";
constexpr const char* kInstalled = "/opt/pelvantor/QuorvaneInternal";
constexpr const char* kInstalledEngine = "/opt/pelvantor/libsciter-gtk.so";
constexpr const char* kUpdateEngine = "engine stand-in of the update\n";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void answer(const std::string& key, const std::string& value) {
  std::cout << kAnswer << key << "=" << value << "\n" << std::flush;
}

// The main window's deps, with the program pkexec is to run in place of this driver.
ServiceOperationDeps window_deps(const fs::path& program) {
  ServiceOperationDeps deps = default_service_operation_deps();
  deps.executable = [program] { return base::Result<fs::path>(program); };
  return deps;
}

void answer_state(const ServiceOperationDeps& deps) {
  answer("state", get_internal_service_state(deps));
  answer("upgrade", needs_internal_service_upgrade(deps) ? "1" : "0");
}

// One operation as the page starts it, its result polled until it is no longer pending.
void drive_operation() {
  const std::string name = env_or_empty("PROBE_OPERATION");
  std::optional<ServiceOperation> operation;
  for (int number = 0; number < 4; ++number) {
    if (auto known = service_operation_of(number); known && service_operation_name(*known) == name)
      operation = known;
  }
  if (!operation) std::exit(3);
  std::atomic<bool> exit_on_ipc_close{true};
  ServiceOperationDeps deps = window_deps(env_or_empty("PROBE_PROGRAM"));
  deps.exit_on_ipc_close = &exit_on_ipc_close;
  // The page restarts the window from the program folder after "ready": recorded, not run.
  std::string restarted;
  deps.start_detached = [&restarted](const std::vector<std::string>& argv) -> base::Result<void> {
    for (const std::string& arg : argv) restarted += (restarted.empty() ? "" : " ") + arg;
    return {};
  };
  deps.end_process = [](int) {};
  ServiceOperations operations(std::move(deps));
  operations.run_internal_service_operation(*operation);
  std::string result;
  test_support::wait_until(
      [&] {
        result = operations.service_result();
        return result != "pending" && !result.empty();
      },
      240s, 50ms);
  answer("result", result);
  answer("exit_on_ipc_close", exit_on_ipc_close ? "1" : "0");
  answer_state(operations.deps());
  if (result != "ready") return;
  const std::string refused = restart_from_program_folder(operations.deps());
  answer("restart", refused.empty() ? restarted : "refused: " + refused);
  answer("pid", std::to_string(::getpid()));
}

std::string sha256_hex(const std::string& bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex_text(std::span<const std::uint8_t>(digest, sizeof digest));
}

// The self-update of this machine's kind (the unit file makes it the service kind): the
// package, the program of PROBE_PROGRAM beside another engine stand-in, served by a local
// HTTPS update server; the restart into the installed program is recorded, not run (it would
// be the window of the engine the stand-in is not).
void drive_self_update() {
  std::string made = "/tmp/self-update-XXXXXX";
  if (!::mkdtemp(made.data())) std::exit(4);
  const fs::path work = made;
  const fs::path stage = work / "stage" / "Pelvantor";
  fs::create_directories(stage);
  fs::create_directories(work / "served");
  fs::create_directories(work / "tmp");
  fs::copy_file(env_or_empty("PROBE_PROGRAM"), stage / "QuorvaneInternal");
  fs::permissions(stage / "QuorvaneInternal", fs::perms(0755));
  if (!base::write_file_atomic(stage / "libsciter-gtk.so", kUpdateEngine)) std::exit(4);
  const fs::path package = work / "served" / "Pelvantor-Linux.tar.gz";
  auto tar = base::run_process(
      {"tar", "-czf", package.string(), "-C", (work / "stage").string(), "Pelvantor"});
  if (!tar || !tar->success()) std::exit(5);
  const auto cert = vqz_common::transport::testing::make_self_signed_certificate();
  if (!base::write_file_atomic(work / "cert.pem", cert.cert_pem) ||
      !base::write_file_atomic(work / "key.pem", cert.key_pem))
    std::exit(4);
  auto server = test_rendezvous::TestRendezvousProcess::start(
      {"--update-tls-cert=" + (work / "cert.pem").string(),
       "--update-tls-key=" + (work / "key.pem").string(),
       "--update-root=" + (work / "served").string(), "--update-fault=none"});
  if (!server) {
    answer("error", "no update server: " + server.error().message());
    return;
  }
  const std::string bytes = base::read_file(package).value_or("");
  const std::string host = server->address("update");
  const UpdateInfo info{"1.13", "https://" + host + "/Pelvantor-Linux.tar.gz", sha256_hex(bytes),
                        bytes.size()};

  UpdateInstallDeps deps = default_update_install_deps();
  deps.update.host = host;
  deps.update.trust_roots_pem = cert.cert_pem;
  deps.update.paths.temp_root = work / "tmp";
  std::mutex mutex;
  std::string started;
  std::atomic<int> ended{-1};
  deps.service.start_detached = [&](const std::vector<std::string>& argv) -> base::Result<void> {
    std::lock_guard lock(mutex);
    for (const std::string& arg : argv) started += (started.empty() ? "" : " ") + arg;
    return {};
  };
  deps.service.end_process = [&](int code) { ended = code; };

  UpdateState state;
  state.found = info;
  if (!start_internal_update(state, deps)) std::exit(6);
  test_support::wait_until(
      [&] {
        std::lock_guard lock(state.mutex);
        return !state.install_running || ended != -1;
      },
      240s, 50ms);
  answer("error", take_internal_update_error(state));
  answer("ended", std::to_string(ended.load()));
  {
    std::lock_guard lock(mutex);
    answer("started", started);
  }
  answer("pid", std::to_string(::getpid()));
  answer("left_in_tmp", fs::is_empty(work / "tmp") ? "0" : "1");
  std::error_code ignored;
  fs::remove_all(work, ignored);
}

// Runs before any test when the test starts this program inside the container.
const bool driven = [] {
  const std::string probe = env_or_empty("PELVANTOR_CONTAINER_PROBE");
  if (probe.empty()) return false;
  if (probe == "operation") drive_operation();
  if (probe == "state") answer_state(window_deps(kProgram));
  if (probe == "self-update") drive_self_update();
  std::exit(probe == "operation" || probe == "state" || probe == "self-update" ? 0 : 2);
}();

class ManagedServiceChainContainerTest : public test_support::BootedContainerTest {
 protected:
  void SetUp() override {
    BootedContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const fs::path program : {kProgram, kCopy, kImage}) {
      ASSERT_TRUE(succeeds({"mkdir", "-p", program.parent_path().string()}));
      ASSERT_TRUE(succeeds({"cp", PELVANTOR_EXE_PATH, program.string()}));
    }
    write_in_box((fs::path(kProgram).parent_path() / "libsciter-gtk.so").string(),
                 "engine stand-in\n");
    write_in_box((fs::path(kCopy).parent_path() / "libsciter-gtk.so").string(),
                 "engine stand-in of the copy\n");
    write_in_box((fs::path(kImage).parent_path() / "libsciter-gtk.so").string(),
                 "engine stand-in of the image\n");
    ASSERT_TRUE(box_->add_user("ann", "ann-password"));
    ASSERT_TRUE(box_->add_user("bob", "bob-password"));
    write_in_box("/etc/polkit-1/rules.d/50-pelvantor-test.rules",
                 "polkit.addRule(function(action, subject) {\n"
                 "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == "
                 "\"ann\")\n"
                 "    return polkit.Result.YES;\n"
                 "});\n");
    // polkitd reads the rules at its start.
    ASSERT_TRUE(succeeds({"systemctl", "restart", "polkit.service"}));
  }

  // The driver `probe` run as `user` with `env`: the answers it printed.
  std::map<std::string, std::string> as(const std::string& user, const std::string& probe,
                                        std::map<std::string, std::string> env = {}) {
    return probe_answers(probe, std::move(env), 300s, kAnswer, user);
  }
  std::map<std::string, std::string> operation(const std::string& user, const std::string& name,
                                               const std::string& program = kProgram) {
    return as(user, "operation", {{"PROBE_OPERATION", name}, {"PROBE_PROGRAM", program}});
  }

  std::string main_pid() {
    std::string pid =
        in_box({"systemctl", "show", "-p", "MainPID", "--value", "pelvantor.service"});
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }
  std::string service_log() {
    return in_box({"/bin/bash", "-c", "cat /root/.local/share/logs/*/service/*.log 2>/dev/null"});
  }
  // For a failure's message: the service's own log, then what the service manager kept of the
  // unit (its state, how its last process ended, and its journal, which holds what the service
  // wrote before its log was open).
  std::string service_record() {
    return service_log() + "\n--- systemctl show pelvantor.service ---\n" +
           in_box({"systemctl", "show", "--no-pager", "-p",
                   "ActiveState,SubState,Result,ExecMainPID,ExecMainCode,ExecMainStatus",
                   "pelvantor.service"}) +
           "--- journalctl -u pelvantor.service ---\n" +
           in_box({"journalctl", "--no-pager", "-o", "short-monotonic", "-u", "pelvantor.service"});
  }
  // ann's one server on her display, other than `not_pid`.
  std::optional<ProgramServer> server_of_ann(const std::string& not_pid = {}) {
    return test_support::wait_for_one_server(
        *box_, kInstalled,
        [&](const ProgramServer& s) {
          return s.uid == "1000" && s.display == "DISPLAY=:5" && s.pid != not_pid;
        },
        [this] { return service_record(); });
  }
};

const std::string kReady = "ready";

TEST_F(ManagedServiceChainContainerTest, TheDesktopUserInstallsUpdatesAndRemovesTheService) {
  const auto desktop = test_support::start_x11_desktop(*box_, "ann", '5');
  ASSERT_FALSE(desktop.id.empty());
  auto seen = as("ann", "state");
  EXPECT_EQ(seen["state"], "none");
  EXPECT_EQ(seen["upgrade"], "0");

  // A mark in ann's own configuration, which the first installation hands to the service.
  const std::string folder = vqz_common::config::config_folder_name("QuorvaneInternal");
  const std::string second_file = vqz_common::config::config_file_name("QuorvaneInternal", "2");
  ASSERT_TRUE(succeeds({"install", "-d", "-o", "ann", "-m", "0700", "/home/ann/.config",
                        "/home/ann/.config/" + folder}));
  write_in_box("/home/ann/.config/" + folder + "/" + second_file,
               "[options]\nprobe-mark = 'from-ann'\n");
  ASSERT_TRUE(succeeds({"chown", "ann:", "/home/ann/.config/" + folder + "/" + second_file}));

  // Installed from ann's window: the unit's own "--service" runs and starts her server; the
  // window keeps running over an IPC close and restarts from the program folder.
  seen = operation("ann", "install");
  ASSERT_EQ(seen["result"], kReady) << service_record();
  EXPECT_EQ(seen["exit_on_ipc_close"], "0");
  EXPECT_EQ(seen["state"], "installed");
  EXPECT_EQ(seen["upgrade"], "0");
  EXPECT_EQ(seen["restart"],
            std::string(kInstalled) + " --no-server --internal-replace=" + seen["pid"]);
  EXPECT_EQ(in_box({"cat", "/opt/pelvantor/installed-version"}), "1.12.2");
  EXPECT_TRUE(succeeds({"systemctl", "is-active", "--quiet", "pelvantor.service"}));
  EXPECT_FALSE(succeeds({"test", "-e", std::string(kUnitFile) + ".d"}));
  const auto first = server_of_ann();
  ASSERT_TRUE(first);
  // The service took ann's configuration in at its start and removed the staged copy.
  EXPECT_FALSE(succeeds({"test", "-e", "/opt/pelvantor/service-config"}));
  EXPECT_EQ(service_log().find("Failed to import"), std::string::npos) << service_log();
  EXPECT_NE(in_box({"cat", "/root/.config/" + folder + "/" + second_file}).find("from-ann"),
            std::string::npos);

  // An older installed version is offered the upgrade; "update" from the copy at another path
  // replaces the files and restarts the service, which starts her server anew.
  write_in_box("/opt/pelvantor/installed-version", "1.11.0");
  EXPECT_EQ(as("ann", "state")["upgrade"], "1");
  const std::string before_update = main_pid();
  seen = operation("ann", "update", kCopy);
  ASSERT_EQ(seen["result"], kReady) << service_record();
  EXPECT_EQ(seen["restart"],
            std::string(kInstalled) + " --no-server --internal-replace=" + seen["pid"]);
  EXPECT_EQ(seen["state"], "installed");
  EXPECT_EQ(seen["upgrade"], "0");
  EXPECT_EQ(in_box({"cat", "/opt/pelvantor/installed-version"}), "1.12.2");
  EXPECT_EQ(in_box({"cat", kInstalledEngine}), "engine stand-in of the copy\n");
  EXPECT_TRUE(succeeds({"cmp", kCopy, kInstalled}));
  EXPECT_NE(main_pid(), before_update);
  EXPECT_NE(main_pid(), "0");
  const auto after_copy = server_of_ann(first->pid);
  ASSERT_TRUE(after_copy);

  // The same from a window inside an AppImage: root cannot read ann's mounted image, so pkexec
  // runs a private copy of the program and its engine, which is gone afterwards.
  seen = as("ann", "operation",
            {{"PROBE_OPERATION", "update"},
             {"PROBE_PROGRAM", kImage},
             {"APPIMAGE", "/home/ann/Pelvantor.AppImage"}});
  ASSERT_EQ(seen["result"], kReady) << service_record();
  EXPECT_EQ(in_box({"cat", kInstalledEngine}), "engine stand-in of the image\n");
  EXPECT_TRUE(succeeds({"cmp", kImage, kInstalled}));
  EXPECT_EQ(in_box({"find", "/tmp", "-maxdepth", "1", "-name", "pelvantor-service-*"}), "");
  const auto second = server_of_ann(after_copy->pid);
  ASSERT_TRUE(second);

  // The self-update of the service kind hands the unpacked program to the helper, which puts
  // it in place and restarts the service; the window then restarts into the installed program.
  const std::string before_self_update = main_pid();
  seen = as("ann", "self-update", {{"PROBE_PROGRAM", kProgram}});
  EXPECT_EQ(seen["error"], "") << service_record();
  EXPECT_EQ(seen["ended"], "0");
  EXPECT_EQ(seen["started"],
            std::string(kInstalled) + " --no-server --internal-replace=" + seen["pid"]);
  EXPECT_EQ(seen["left_in_tmp"], "0");
  EXPECT_EQ(in_box({"cat", kInstalledEngine}), kUpdateEngine);
  EXPECT_TRUE(succeeds({"cmp", kProgram, kInstalled}));
  EXPECT_NE(main_pid(), before_self_update);
  ASSERT_TRUE(server_of_ann(second->pid));

  // Removed from the window: the unit is gone and no server or tray of ann is left; the
  // window restarts from the program folder, which stays, without a service to leave it to.
  seen = operation("ann", "uninstall");
  EXPECT_EQ(seen["result"], kReady) << service_record();
  EXPECT_EQ(seen["state"], "none");
  EXPECT_EQ(seen["upgrade"], "0");
  EXPECT_EQ(seen["restart"], std::string(kInstalled) + " --internal-replace=" + seen["pid"]);
  EXPECT_FALSE(succeeds({"test", "-e", kUnitFile}));
  EXPECT_FALSE(succeeds({"systemctl", "is-active", "--quiet", "pelvantor.service"}));
  for (const char* role : {"--server", "--tray"}) {
    std::vector<ProgramServer> left;
    test_support::wait_until(
        [&] {
          left = test_support::program_servers(*box_, kInstalled, role);
          return left.empty();
        },
        60s, 200ms);
    EXPECT_TRUE(left.empty()) << role << " " << left.front().pid << " " << left.front().uid;
  }

  // The helper's own refusal reaches the window through pkexec.
  seen = operation("ann", "update");
  EXPECT_EQ(seen["result"],
            std::string(kServiceFailurePrefix) + "Der Pelvantordienst ist nicht mehr installiert.");
  EXPECT_EQ(seen["exit_on_ipc_close"], "1");

  // Installed again over the program folder the removal left.
  seen = operation("ann", "install");
  ASSERT_EQ(seen["result"], kReady) << service_record();
  EXPECT_EQ(seen["state"], "installed");
  EXPECT_TRUE(server_of_ann());
}

// The classic service of the product family on the machine: the window sees "classic", an
// installation without the user's consent changes nothing, the replacement takes its place.
TEST_F(ManagedServiceChainContainerTest, TheClassicServiceIsReplacedOnlyWithConsent) {
  write_in_box("/etc/systemd/system/quorvane.service",
               "[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n");
  ASSERT_TRUE(succeeds({"systemctl", "daemon-reload"}));
  ASSERT_TRUE(succeeds({"systemctl", "enable", "--now", "quorvane.service"}));
  const auto desktop = test_support::start_x11_desktop(*box_, "ann", '5');
  ASSERT_FALSE(desktop.id.empty());
  EXPECT_EQ(as("ann", "state")["state"], "classic");

  auto seen = operation("ann", "install");
  EXPECT_EQ(seen["result"], std::string(kServiceFailurePrefix) +
                                "Der vorhandene Quorvane-Dienst wurde nicht ersetzt. Bestätigen "
                                "Sie den Austausch im Dialog.");
  EXPECT_EQ(seen["state"], "classic");
  EXPECT_FALSE(succeeds({"test", "-e", kUnitFile}));

  seen = operation("ann", "replace");
  ASSERT_EQ(seen["result"], kReady) << service_record();
  EXPECT_EQ(seen["state"], "installed");
  EXPECT_FALSE(succeeds({"systemctl", "is-enabled", "--quiet", "quorvane.service"}));
  EXPECT_FALSE(succeeds({"systemctl", "is-active", "--quiet", "quorvane.service"}));
  EXPECT_TRUE(server_of_ann());
}

// bob has no polkit rule: the real pkexec refuses him (127) and nothing is installed.
TEST_F(ManagedServiceChainContainerTest, AUserWithoutTheRightsIsRefusedByPkexec) {
  auto seen = operation("bob", "install");
  EXPECT_EQ(seen["result"],
            std::string(kServiceFailurePrefix) + "Die Administratorrechte wurden nicht erteilt.");
  EXPECT_EQ(seen["exit_on_ipc_close"], "1");
  EXPECT_EQ(seen["state"], "none");
  EXPECT_EQ(seen.count("restart"), 0u);
  EXPECT_FALSE(succeeds({"test", "-e", kUnitFile}));
  EXPECT_FALSE(succeeds({"test", "-e", kInstalled}));
}

}  // namespace
}  // namespace libquorvane::internal_relay
