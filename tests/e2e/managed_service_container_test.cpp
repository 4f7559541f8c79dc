// The service helper ("--internal-service-operation=") of the real program on the real systemd
// of a booted container (SystemdContainer): the unit it writes, the services it starts, stops
// and puts back, and the helper under the real pkexec and polkit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/vqz_common/config/config_file.h"
#include "src/internal_relay/managed_unit_test_support.h"
#include "tests/support/systemd_container.h"

namespace {

using libquorvane::internal_relay::kExpectedUnitText;
using test_support::SystemdContainer;

// The built program, copied into the container's own tree with a stand-in for the HTML engine
// beside it (the helper installs both; the root service never loads the engine).
constexpr const char* kBuildFolder = "/usr/local/lib/pelvantor-build";
const std::string kHelper = std::string(kBuildFolder) + "/pelvantor";
constexpr const char* kUnitFile = "/etc/systemd/system/pelvantor.service";

std::string result_line(const std::string& error) {
  return R"({"error":")" + error + R"(","success":)" + (error.empty() ? "true" : "false") + "}\n";
}

class ManagedServiceContainerTest : public test_support::BootedContainerTest {
 protected:
  void SetUp() override {
    BootedContainerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    in_box({"mkdir", "-p", kBuildFolder});
    in_box({"cp", PELVANTOR_EXE_PATH, kHelper});
    write_in_box(std::string(kBuildFolder) + "/libsciter-gtk.so", "engine stand-in\n");
    // The product family's own service, as another package would have installed it.
    write_in_box(
        "/etc/systemd/system/quorvane.service",
        "[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n");
    in_box({"systemctl", "daemon-reload"});
  }

  // The service's process in place of the root service's: a drop-in beside the unit file, which
  // the helper writes byte for byte and never looks beside.
  void service_runs(const std::string& command) {
    in_box({"mkdir", "-p", "/etc/systemd/system/pelvantor.service.d"});
    write_in_box("/etc/systemd/system/pelvantor.service.d/test.conf",
                 "[Service]\nExecStart=\nExecStart=/bin/sh -c '" + command + "'\n");
  }

  bool unit_is(const std::string& state, const std::string& unit) {
    return succeeds({"systemctl", state, "--quiet", unit});
  }

  // The helper as root (started directly: no PKEXEC_UID) with `word`.
  base::ProcessOutput helper(const std::string& word) {
    auto done = box_->run({kHelper, "--internal-service-operation=" + word});
    EXPECT_TRUE(done) << done.error().message();
    return done ? *done : base::ProcessOutput{};
  }
  void expect_outcome(const base::ProcessOutput& run, const std::string& error) {
    EXPECT_EQ(run.out, result_line(error));
    EXPECT_EQ(run.exit_code, error.empty() ? 0 : 1);
    EXPECT_EQ(run.err, error.empty() ? "" : "Command failed: " + error + "\n");
  }
};

TEST_F(ManagedServiceContainerTest, InstallReplaceUpdateAndUninstall) {
  service_runs("exec sleep infinity");
  ASSERT_TRUE(succeeds({"systemctl", "enable", "quorvane.service"}));

  // quorvane.service enabled but stopped still needs the user's consent.
  expect_outcome(helper("install"),
                 "Der vorhandene Quorvane-Dienst wurde nicht ersetzt. Bestätigen Sie den "
                 "Austausch im Dialog.");
  EXPECT_FALSE(succeeds({"test", "-e", kUnitFile}));
  EXPECT_FALSE(succeeds({"test", "-e", "/opt/pelvantor"}));

  expect_outcome(helper("replace"), "");
  EXPECT_EQ(in_box({"cat", kUnitFile}), kExpectedUnitText);
  EXPECT_EQ(in_box({"cat", "/opt/pelvantor/installed-version"}), "1.12.2");
  EXPECT_EQ(in_box({"stat", "-c", "%a %U", "/opt/pelvantor"}), "755 root\n");
  EXPECT_TRUE(succeeds({"cmp", kHelper, "/opt/pelvantor/QuorvaneInternal"}));
  EXPECT_TRUE(unit_is("is-active", "pelvantor.service"));
  EXPECT_TRUE(unit_is("is-enabled", "pelvantor.service"));
  EXPECT_FALSE(unit_is("is-enabled", "quorvane.service"));
  EXPECT_FALSE(unit_is("is-active", "quorvane.service"));

  // An upgrade of a stopped service replaces the files and leaves it stopped.
  ASSERT_TRUE(succeeds({"systemctl", "stop", "pelvantor.service"}));
  write_in_box("/opt/pelvantor/installed-version", "1.11.0");
  expect_outcome(helper("update"), "");
  EXPECT_EQ(in_box({"cat", "/opt/pelvantor/installed-version"}), "1.12.2");
  EXPECT_FALSE(unit_is("is-active", "pelvantor.service"));

  expect_outcome(helper("uninstall"), "");
  EXPECT_FALSE(succeeds({"test", "-e", kUnitFile}));
  EXPECT_FALSE(unit_is("is-active", "pelvantor.service"));
  EXPECT_EQ(in_box({"cat", "/opt/pelvantor/installed-version"}), "1.12.2");
  expect_outcome(helper("update"), "Der Pelvantordienst ist nicht mehr installiert.");
}

// The new service ends a second after its start: the watch sees it, and the first
// installation is undone whole, quorvane.service enabled and running again.
TEST_F(ManagedServiceContainerTest, AServiceThatDiesInTheWatchIsRolledBack) {
  service_runs("sleep 1; exit 3");
  ASSERT_TRUE(succeeds({"systemctl", "enable", "--now", "quorvane.service"}));
  expect_outcome(helper("replace"), "Der Pelvantordienst wurde während des Starts beendet.");
  EXPECT_FALSE(succeeds({"test", "-e", kUnitFile}));
  EXPECT_FALSE(succeeds({"test", "-e", "/opt/pelvantor/QuorvaneInternal"}));
  EXPECT_FALSE(succeeds({"test", "-e", "/opt/pelvantor/libsciter-gtk.so"}));
  EXPECT_FALSE(succeeds({"test", "-e", "/opt/pelvantor/installed-version"}));
  EXPECT_FALSE(succeeds({"test", "-e", "/opt/pelvantor/service-config"}));
  EXPECT_TRUE(unit_is("is-enabled", "quorvane.service"));
  EXPECT_TRUE(unit_is("is-active", "quorvane.service"));
  EXPECT_FALSE(unit_is("is-enabled", "pelvantor.service"));
}

// The helper under the real pkexec: a polkit rule lets ann run it, whose configuration it
// stages root-only; bob is refused by pkexec itself (127) and nothing runs.
TEST_F(ManagedServiceContainerTest, TheHelperUnderPkexec) {
  service_runs("exec sleep infinity");
  ASSERT_TRUE(box_->add_user("ann", "ann-password"));
  ASSERT_TRUE(box_->add_user("bob", "bob-password"));
  write_in_box("/etc/polkit-1/rules.d/50-pelvantor-test.rules",
               "polkit.addRule(function(action, subject) {\n"
               "  if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"ann\")\n"
               "    return polkit.Result.YES;\n"
               "});\n");
  const std::string main_name = vqz_common::config::config_file_name("QuorvaneInternal", "");
  const std::string folder =
      "/home/ann/.config/" + vqz_common::config::config_folder_name("QuorvaneInternal");
  in_box({"runuser", "-u", "ann", "--", "mkdir", "-p", folder});
  in_box(
      {"runuser", "-u", "ann", "--", "sh", "-c", "echo \"ann's\" > " + folder + "/" + main_name});
  // polkitd reads the rules at its start.
  in_box({"systemctl", "restart", "polkit.service"});

  auto as = [&](const std::string& user) {
    auto done = box_->run(
        {"runuser", "-u", user, "--", "pkexec", kHelper, "--internal-service-operation=install"});
    EXPECT_TRUE(done) << done.error().message();
    return done ? *done : base::ProcessOutput{};
  };
  // Run by ann herself, without pkexec, the helper refuses.
  auto direct =
      box_->run({"runuser", "-u", "ann", "--", kHelper, "--internal-service-operation=install"});
  ASSERT_TRUE(direct) << direct.error().message();
  expect_outcome(*direct, "Für den Dienstvorgang sind Administratorrechte erforderlich.");

  const auto bob = as("bob");
  EXPECT_EQ(bob.exit_code, 127) << bob.err;
  EXPECT_EQ(bob.out, "");
  EXPECT_FALSE(succeeds({"test", "-e", kUnitFile}));

  expect_outcome(as("ann"), "");
  EXPECT_EQ(in_box({"cat", kUnitFile}), kExpectedUnitText);
  EXPECT_TRUE(unit_is("is-active", "pelvantor.service"));
  EXPECT_EQ(in_box({"stat", "-c", "%a %U", "/opt/pelvantor/service-config",
                    "/opt/pelvantor/service-config/" + main_name}),
            "700 root\n600 root\n");
  EXPECT_EQ(in_box({"cat", "/opt/pelvantor/service-config/" + main_name}), "ann's\n");
}

}  // namespace
