// ctest-label: integration
#include "src/internal_relay/portal_setup.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/fake_commands.h"
#include "tests/support/mock_portal.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace libquorvane::internal_relay {
namespace {

using test_support::FakeBehaviour;
using test_support::FakeCommands;
using test_support::MockPortal;
using test_support::MockPortalScript;
using test_support::TempDir;
using vqz_common::log::LogCapture;

// Covers the pure tables and the package manager search, which need neither a bus nor a package
// tool; only the last part touches the disk, inside a temporary root.
TEST(PortalSetupTablesTest, PackagesKeysAndTheWindowsText) {
  // The cosmic packages are known without a package manager, while the gstreamer key has a
  // different package name per manager and none when no manager was found.
  EXPECT_EQ(portal_backend_packages("cosmic", std::nullopt),
            (std::vector<std::string>{"xdg-desktop-portal-cosmic", "cosmic-comp"}));
  EXPECT_EQ(portal_backend_packages("gstreamer", PackageManager::kDnf),
            std::vector<std::string>{"pipewire-gstreamer"});
  EXPECT_EQ(portal_backend_packages("gstreamer", PackageManager::kZypper),
            std::vector<std::string>{"gstreamer-plugin-pipewire"});
  EXPECT_TRUE(portal_backend_packages("gstreamer", std::nullopt).empty());
  // Package keys are the lower-case names that portal_backend_of returns. The desktop's own
  // spelling, "KDE", finds nothing, so a desktop must be mapped before the lookup.
  EXPECT_TRUE(portal_backend_packages("KDE", PackageManager::kAptGet).empty());

  struct Case {
    std::string desktop;
    std::optional<std::string> missing;
    bool plugin;
    std::string json;
  };
  // The JSON is compared as one string, so its alphabetical key order and the lack of spaces are
  // part of what is checked. An absent interface is written as an empty string. In the last row
  // nothing but the plug-in is missing, so its package is offered although sway has no back-end.
  const Case cases[] = {
      {"KDE", "RemoteDesktop", true,
       R"({"desktop":"KDE","manager":"apt-get","missing":"RemoteDesktop","packages":)"
       R"(["xdg-desktop-portal-kde","gstreamer1.0-pipewire"],"plugin":true,"service":false,)"
       R"("updated":false})"},
      {"ubuntu:GNOME", "ScreenCast", false,
       R"({"desktop":"ubuntu:GNOME","manager":"apt-get","missing":"ScreenCast","packages":)"
       R"(["xdg-desktop-portal-gnome"],"plugin":false,"service":false,"updated":false})"},
      // An unknown desktop: no back-end, so nothing to install even for the plug-in.
      {"sway", "ScreenCast", true,
       R"({"desktop":"sway","manager":"apt-get","missing":"ScreenCast","packages":[],)"
       R"("plugin":true,"service":false,"updated":false})"},
      {"sway", std::nullopt, true,
       R"({"desktop":"sway","manager":"apt-get","missing":"","packages":)"
       R"(["gstreamer1.0-pipewire"],"plugin":true,"service":false,"updated":false})"},
  };
  for (const auto& c : cases) {
    PortalFinding f;
    f.desktop = c.desktop;
    f.backend = portal_backend_of(c.desktop);
    f.missing = c.missing;
    f.plugin = c.plugin;
    f.manager = PackageManager::kAptGet;
    EXPECT_EQ(portal_finding_json(f), c.json) << c.desktop;
  }
  // The fields are set by position: desktop, missing, backend, plugin, service, updated, manager.
  // Swapping two of the bools in the struct would still compile but change what these findings
  // mean.
  PortalFinding kde{"KDE", "RemoteDesktop", "kde", true, false, false, PackageManager::kAptGet};
  EXPECT_EQ(setup_keys(kde), (std::vector<std::string>{"kde", "gstreamer"}));
  // X-Cinnamon yields no back-end here, and cosmic stands before GNOME in the colon-separated
  // list, so cosmic is the result.
  EXPECT_EQ(portal_backend_of("X-Cinnamon:cosmic:GNOME"), "cosmic");
  // A changing run with nothing missing: nothing left to offer.
  PortalFinding plugin_only{"sway", std::nullopt, std::nullopt, true, false, true, std::nullopt};
  EXPECT_EQ(portal_finding_json(plugin_only), "");

  TempDir root;
  EXPECT_EQ(detect_package_manager(root.path()), std::nullopt);
  std::filesystem::create_directories(root.path() / "usr/bin");
  std::ofstream(root.path() / "usr/bin/real-zypper") << "";
  // The link target is relative, so it resolves inside the temporary root and not on the host. The
  // apt-get link below dangles and must not count as a manager, which leaves zypper as the answer.
  std::filesystem::create_symlink("real-zypper", root.path() / "usr/bin/zypper");
  std::filesystem::create_symlink("gone", root.path() / "usr/bin/apt-get");
  EXPECT_EQ(detect_package_manager(root.path()), PackageManager::kZypper);
}

TEST(PortalSetupTablesTest, VersionReadings) {
  struct Case {
    bool rpm;
    std::string out;
    std::optional<std::string> version;
  };
  // For dpkg the output must start with the exact word "installed", then white space and a
  // version; any other status, or no version, means not installed. For rpm the whole trimmed
  // output is the version. A byte that is not valid UTF-8 becomes U+FFFD, so "1\xff" reads as "1"
  // and the three bytes EF BF BD.
  const Case cases[] = {
      {false, "installed 1.18.4-2ubuntu1\n", "1.18.4-2ubuntu1"},
      {false, "  installed 2:1.0  \n", "2:1.0"},
      {false, "config-files 1.0", std::nullopt},
      {false, "installed ", std::nullopt},
      {false, "installed  2.1", "2.1"},
      {false, "installed   ", std::nullopt},
      {false, "installed", std::nullopt},
      {false, "installedx 1.0", std::nullopt},
      {false, "", std::nullopt},
      {false, "installed 1\xff", "1\xEF\xBF\xBD"},
      {true, "1:1.0.3-1.fc39", "1:1.0.3-1.fc39"},
      {true, " \n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_from_query_output(c.rpm, c.out), c.version) << c.out;
}

TEST(PortalSetupTablesTest, LastErrorLinesAndCommandVisit) {
  std::string twenty;
  // The CRLF endings check that carriage returns are dropped too: of twenty lines the last three
  // remain, joined by single spaces.
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(last_error_lines(twenty), "line 18 line 19 line 20");
  EXPECT_EQ(last_error_lines("only\n"), "only");
  EXPECT_EQ(last_error_lines("a\nb"), "a b");
  EXPECT_EQ(last_error_lines(""), "");

  // The first and third commands have no packages, so next() passes over both. It returns the
  // middle one with its packages appended to its words, and then nullopt for the end.
  PackageCommandVisit visit({{{"up"}, {}}, {{"in", "-y"}, {"a", "b"}}, {{"x"}, {}}});
  EXPECT_EQ(visit.next(), (std::vector<std::string>{"in", "-y", "a", "b"}));
  EXPECT_EQ(visit.next(), std::nullopt);
}

// The package tools as scripts: the installed versions live in files of a state folder, and
// apt-get/dnf "install" and "upgrade" write them.
class PortalHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.install_path();
    // Quoted once here because the path is spliced into each of the shell scripts below.
    const std::string state = test_support::sh_quote(state_.path().string());
    // The package is the third argument, after -W and the format. A package without a state file
    // exits with 1, which is how the query reports "not installed"; otherwise the output has the
    // status and version form that version_from_query_output reads.
    fakes_.add("dpkg-query", FakeBehaviour::runs("p=\"$3\"; [ -f " + state +
                                                 "/$p ] || exit 1; printf 'installed %s\\n' "
                                                 "\"$(cat " +
                                                 state + "/$p)\""));
    // Here the package is the fourth argument, and the bare version is printed without a status
    // word.
    fakes_.add("rpm", FakeBehaviour::runs("p=\"$4\"; [ -f " + state + "/$p ] || exit 1; cat " +
                                          state + "/$p"));
    // Every run checks the non-interactive front end; the last arguments are packages.
    const std::string tool =
        "[ \"$DEBIAN_FRONTEND\" = noninteractive ] || exit 9; "
        "case \" $* \" in *' update '*|*' refresh '*) [ -f " +
        state + "/fail-update ] && { echo no index >&2; exit 100; }; exit 0;; esac; " + "[ -f " +
        state + "/fail ] && { cat " + state +
        "/fail >&2; exit 100; }; for p in \"$@\"; do case \"$p\" in -*|install|upgrade|update) ;; "
        "*.*|*-*) echo \"${NEW:-2.0}\" > " +
        state + "/$p;; esac; done";
    // One script serves both tools. An update or refresh word ends it before anything is written,
    // but dnf's "--refresh" does not match that pattern, so its upgrade goes through. Arguments
    // containing a dot or hyphen count as packages unless they start with a hyphen;
    // "DPkg::Lock::Timeout=120" has neither and is ignored. Each package gets the version in NEW,
    // or 2.0 if that is unset.
    fakes_.add("apt-get", FakeBehaviour::runs(tool));
    fakes_.add("dnf", FakeBehaviour::runs(tool));
  }

  // To both query scripts a package is installed as soon as its file exists, so this has to be
  // called before run().
  void installed(const std::string& package, const std::string& version) {
    std::ofstream(state_.path() / package) << version;
  }

  // The user name and the manager are injected, so the tests need no root rights and do not depend
  // on the distribution they run on.
  PortalHelperOutcome run(std::string_view keys, PackageManager manager = PackageManager::kAptGet,
                          std::string user = "root") {
    PortalHelperDeps deps;
    deps.effective_username = [user] { return user; };
    deps.package_manager = [manager] { return manager; };
    return portal_setup_helper(keys, deps);
  }

  FakeCommands fakes_;
  TempDir state_;
};

TEST_F(PortalHelperTest, UpgradesInstalledThenInstallsMissingInOrder) {
  installed("xdg-desktop-portal-kde", "1.0");
  // The result is "changed" because the versions differ before and after: the KDE package goes
  // from 1.0 to 2.0 and the plug-in from absent to 2.0. The repeated kde key must add no command.
  const auto outcome = run("kde,gstreamer,kde");
  EXPECT_EQ(portal_helper_line(outcome), R"({"changed":true,"error":"","success":true})");
  using V = std::vector<std::vector<std::string>>;
  // The index is refreshed first, then installed packages are upgraded, and missing ones are
  // installed last. The two groups need separate commands because --only-upgrade would skip a
  // package that is not installed yet.
  EXPECT_EQ(fakes_.calls("apt-get"), (V{{"-o", "DPkg::Lock::Timeout=120", "update"},
                                        {"-y", "-o", "DPkg::Lock::Timeout=120", "--no-remove",
                                         "install", "--only-upgrade", "xdg-desktop-portal-kde"},
                                        {"-y", "-o", "DPkg::Lock::Timeout=120", "--no-remove",
                                         "install", "gstreamer1.0-pipewire"}}));
  // Before and after, each package once.
  EXPECT_EQ(fakes_.calls("dpkg-query"),
            (V{{"-W", "-f=${db:Status-Status} ${Version}", "xdg-desktop-portal-kde"},
               {"-W", "-f=${db:Status-Status} ${Version}", "gstreamer1.0-pipewire"},
               {"-W", "-f=${db:Status-Status} ${Version}", "xdg-desktop-portal-kde"},
               {"-W", "-f=${db:Status-Status} ${Version}", "gstreamer1.0-pipewire"}}));
}

TEST_F(PortalHelperTest, SameVersionsAfterwardsIsUnchangedAndDnfHasNoRefresh) {
  // This is the version the fake dnf writes by default, so the upgrade succeeds and leaves the
  // same value behind. "changed" must therefore come from comparing versions, not from the
  // command's exit status.
  installed("pipewire-gstreamer", "2.0");
  const auto outcome = run("gstreamer", PackageManager::kDnf);
  EXPECT_EQ(portal_helper_line(outcome), R"({"changed":false,"error":"","success":true})");
  // dnf refreshes its index through --refresh in the upgrade itself, so no separate update command
  // is expected. Nothing is missing, so no install command follows either.
  EXPECT_EQ(fakes_.calls("dnf"), (std::vector<std::vector<std::string>>{
                                     {"-y", "--refresh", "upgrade", "pipewire-gstreamer"}}));
  EXPECT_EQ(fakes_.calls("rpm").size(), 2u);
}

TEST_F(PortalHelperTest, FailuresNameTheCommandAndTheLastThreeErrorLines) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "E: problem " + std::to_string(i) + "\n";
  // The "fail" file makes each install or upgrade print its contents and exit with 100;
  // "fail-update" does the same for the index refresh alone, with the text "no index".
  std::ofstream(state_.path() / "fail") << twenty;
  std::ofstream(state_.path() / "fail-update") << "";
  LogCapture::get().clear();
  const auto outcome = run("gstreamer");
  // The refresh fails first, yet the run goes on to the install, and it is the install's failure
  // that is reported. The text quotes the full command line and then the last three of the twenty
  // error lines.
  EXPECT_EQ(outcome.error,
            "„apt-get -y -o DPkg::Lock::Timeout=120 --no-remove install gstreamer1.0-pipewire“ "
            "ist fehlgeschlagen. E: problem 18 E: problem 19 E: problem 20");
  // The message can be pasted into the expected JSON unchanged because it holds nothing JSON must
  // escape; its German quotation marks are plain UTF-8 characters.
  EXPECT_EQ(portal_helper_line(outcome),
            R"({"changed":false,"error":")" + outcome.error + R"(","success":false})");
  // The failed index refresh was only logged.
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "„apt-get -o DPkg::Lock::Timeout=120 update“ ist fehlgeschlagen. "
                              "no index"),
            1u);
}

TEST_F(PortalHelperTest, RefusalsRunNoPackageTool) {
  // The key is a known one, so the refusal comes from the user name alone.
  EXPECT_EQ(run("kde", PackageManager::kAptGet, "ann").error,
            "Für die Einrichtung sind Administratorrechte erforderlich.");
  PortalHelperDeps none{[] { return std::string("root"); }, [] { return std::nullopt; }};
  EXPECT_EQ(portal_setup_helper("kde", none).error,
            "Auf diesem Rechner wurde keine unterstützte Paketverwaltung gefunden.");
  // Keys outside the table (even words an attacker picked) never reach the manager.
  for (std::string_view keys : {"kde,--allow-unauthenticated", "", "kde,", "bash"})
    EXPECT_EQ(run(keys).error, "Für diese Arbeitsumgebung ist kein Paket bekannt.") << keys;
  // One unknown or empty entry refuses the whole list: "kde," and "kde,--allow-unauthenticated"
  // fail although kde is known. The refusals come before the version queries, so dpkg-query was
  // not started either.
  EXPECT_TRUE(fakes_.calls("apt-get").empty());
  EXPECT_TRUE(fakes_.calls("dpkg-query").empty());
}

TEST(PortalHelperRunTest, ReadsThePkexecRun) {
  struct Case {
    // Exit status, standard output and standard error, in this order.
    HelperRunOutput run;
    std::string expect;  // "changed", "unchanged" or the failure
  };
  // Statuses 126 and 127 decide by themselves, even when the output holds a success line.
  // Otherwise the result is looked for among the output's lines, so polkit's chatter and CRLF
  // endings do no harm. The helper's own error text wins over standard error, which is used only
  // when no JSON was found. Repeated keys are refused at the top level but not inside a nested
  // value such as "x".
  const Case cases[] = {
      {{126, "", ""}, "Die Abfrage des Administratorpassworts wurde abgebrochen."},
      {{127, R"({"changed":true,"error":"","success":true})", ""},
       "Die Administratorrechte wurden nicht erteilt."},
      {{0, "polkit says hi\r\n{\"changed\":true,\"error\":\"\",\"success\":true}\r\n", ""},
       "changed"},
      {{0, "{\"changed\":false,\"error\":\"\",\"success\":true}", ""}, "unchanged"},
      {{1, "{\"changed\":false,\"error\":\"kaputt\",\"success\":false}\n", "Command failed: x\n"},
       "kaputt"},
      // A success line with a failing status is no success.
      {{1, "{\"success\":true}\n", ""}, "Die Paketverwaltung hat einen Fehler gemeldet."},
      {{0, "[1,2]\n", ""}, "Die Paketverwaltung hat einen Fehler gemeldet."},
      // A repeated key is no answer, whichever of its values comes last.
      {{0, R"({"success":false,"error":"x","success":true,"changed":true})", ""},
       "Die Paketverwaltung hat einen Fehler gemeldet."},
      {{0, R"({"success":true,"changed":false,"changed":true})", ""},
       "Die Paketverwaltung hat einen Fehler gemeldet."},
      {{0, R"({"success":true,"changed":true,"x":{"a":1,"a":2}})", ""}, "changed"},
      {{0, "no json\n\xff\n", "  \n segfault \n"},
       "Der Hilfsprozess hat kein Ergebnis gemeldet. segfault"},
  };
  for (const auto& c : cases) {
    auto read = read_helper_run(c.run);
    // The outer test asks whether there is a result at all, the inner one reads its bool;
    // "unchanged" is a success too.
    const std::string got = read ? (*read ? "changed" : "unchanged") : read.error().message();
    EXPECT_EQ(got, c.expect) << c.run.out;
  }
}

// Gives each test a message bus of its own and dependencies with fixed answers, so that the check,
// the run and the handlers work without the user's desktop session.
class PortalSetupProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    // A fatal failure here keeps the test body from running, so the tests can use bus_ without
    // checking it.
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
  }

  // The returned callbacks keep a pointer to the fixture and must not outlive it. plugin_missing_
  // is read when the callback runs, so a test may still change it after calling deps().
  PortalSetupDeps deps(bool service = false, std::string display = "wayland") {
    PortalSetupDeps d;
    d.display_server = [display] { return display; };
    d.service_active = [service] { return service; };
    d.bus_address = bus_->address();
    d.plugin_missing = [this] { return plugin_missing_; };
    d.current_desktop = [] { return std::string("KDE"); };
    d.package_manager = [] { return PackageManager::kAptGet; };
    // Each call creates the staged folder again and returns it beside the program path, so that a
    // test can tell whether the run removed it afterwards.
    d.helper_program = [this]()
        -> base::Result<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> {
      std::filesystem::create_directories(helper_dir_.path() / "staged");
      return std::pair{std::filesystem::path("/opt/pelvantor/pelvantor"),
                       std::optional{helper_dir_.path() / "staged"}};
    };
    d.pkexec = fakes_.bin_dir() / "pkexec";
    return d;
  }

  // Returns null after a failed start, which is recorded without ending the test; callers
  // therefore have to assert the pointer before they use it.
  std::unique_ptr<MockPortal> portal(MockPortalScript script) {
    auto p = MockPortal::start(bus_->address(), std::move(script));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }

  std::unique_ptr<test_support::DbusSession> bus_;
  bool plugin_missing_ = false;
  FakeCommands fakes_;
  TempDir helper_dir_;
};

TEST_F(PortalSetupProbeTest, FindsTheMissingInterfaceOverTheBus) {
  MockPortalScript no_remote;
  no_remote.remote_desktop = false;
  auto p = portal(no_remote);
  ASSERT_TRUE(p);
  // The service is off, so both interfaces are needed. ScreenCast is present, which leaves
  // RemoteDesktop as the missing one, and the desktop "KDE" maps to the "kde" back-end.
  auto finding = portal_setup_check(deps());
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->missing, "RemoteDesktop");
  EXPECT_EQ(finding->backend, "kde");
  EXPECT_FALSE(finding->service);

  // With the service active only ScreenCast is asked, which is there: nothing to do.
  const auto reads_before = p->property_reads().size();
  EXPECT_EQ(portal_setup_check(deps(true)), std::nullopt);
  const auto reads = p->property_reads();
  // The count is taken relative to the reads of the first check, and it is asserted because back()
  // needs a non-empty list.
  ASSERT_EQ(reads.size(), reads_before + 1);
  EXPECT_EQ(reads.back(), "org.freedesktop.portal.ScreenCast.version");

  // X11 asks nothing at all.
  EXPECT_EQ(portal_setup_check(deps(false, "x11")), std::nullopt);
  EXPECT_EQ(p->property_reads().size(), reads_before + 1);
}

TEST_F(PortalSetupProbeTest, AnUnreachablePortalIsNothingMissing) {
  // Nobody owns the portal's name: that is no missing interface (no back-end offered).
  LogCapture::get().clear();
  EXPECT_EQ(portal_setup_check(deps()), std::nullopt);
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().take(), "Portal check: ScreenCast could not be asked"),
      1u);
  auto d = deps();
  // An address that cannot be connected to must not hide the plug-in's state: the finding exists
  // because of the plug-in alone, and its missing interface stays empty.
  d.bus_address = "unix:path=/nonexistent/bus";
  plugin_missing_ = true;
  auto finding = portal_setup_check(d);
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->missing, std::nullopt);
  EXPECT_TRUE(finding->plugin);
}

TEST_F(PortalSetupProbeTest, HandlersRunTheHelperThroughPkexecOnce) {
  MockPortalScript no_remote;
  no_remote.remote_desktop = false;
  auto p = portal(no_remote);
  ASSERT_TRUE(p);
  plugin_missing_ = true;
  // pkexec waits for a file, so that the second start meets "pending".
  const auto go = helper_dir_.path() / "go";
  // The line before the JSON checks that other output on the way is skipped. The loop ends once
  // the test creates the "go" file.
  fakes_.add("pkexec",
             FakeBehaviour::runs("while [ ! -e " + test_support::sh_quote(go.string()) +
                                 " ]; do sleep 0.05; done; echo 'Authorisation ok'; "
                                 "echo '{\"changed\":true,\"error\":\"\",\"success\":true}'"));
  PortalSetup handlers(deps());
  handlers.start_internal_portal_setup();  // no finding yet: nothing
  EXPECT_EQ(handlers.get_internal_portal_setup_result(), "");
  // The first call returns an empty text and the finding turns up in a later one, so the test has
  // to poll.
  EXPECT_EQ(handlers.get_internal_portal_setup(), "");
  std::string text;
  // The text is stored inside the condition, so the comparison below uses the very answer that
  // ended the wait.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return !(text = handlers.get_internal_portal_setup()).empty(); },
      std::chrono::minutes(1), std::chrono::milliseconds(100)));
  EXPECT_EQ(text,
            R"({"desktop":"KDE","manager":"apt-get","missing":"RemoteDesktop","packages":)"
            R"(["xdg-desktop-portal-kde","gstreamer1.0-pipewire"],"plugin":true,"service":false,)"
            R"("updated":false})");
  handlers.start_internal_portal_setup();
  EXPECT_EQ(handlers.get_internal_portal_setup_result(), "pending");
  // This start falls into the running one and must be ignored; the single recorded pkexec call
  // further down proves it.
  handlers.start_internal_portal_setup();
  std::ofstream(go) << "";
  ASSERT_TRUE(test_support::wait_until(
      [&] { return handlers.get_internal_portal_setup_result() != "pending"; },
      std::chrono::minutes(1), std::chrono::milliseconds(100)));
  EXPECT_EQ(handlers.get_internal_portal_setup_result(), "changed");
  // The argument joins the finding's setup keys with a comma, back-end first, in the form
  // portal_setup_helper takes.
  EXPECT_EQ(fakes_.calls("pkexec"),
            (std::vector<std::vector<std::string>>{
                {"/opt/pelvantor/pelvantor", "--internal-portal-setup=kde,gstreamer"}}));
  // The folder the helper was started from has to be gone once the result is known.
  EXPECT_FALSE(std::filesystem::exists(helper_dir_.path() / "staged"));
  // An interface is still missing: the finding stays shown, now updated.
  EXPECT_NE(handlers.get_internal_portal_setup().find(R"("updated":true)"), std::string::npos);
}

TEST_F(PortalSetupProbeTest, RunFailuresBecomeTheSetupText) {
  // Starts as true so that the check after the failed run shows the function setting it to false.
  bool changed = true;
  fakes_.add("pkexec", FakeBehaviour::answers("", 126));
  EXPECT_EQ(portal_setup_run("gstreamer", deps(), &changed),
            "Die Einrichtung ist fehlgeschlagen. Ursache: Die Abfrage des "
            "Administratorpassworts wurde abgebrochen.");
  EXPECT_FALSE(changed);
  auto d = deps();
  d.pkexec = "/nonexistent/pkexec";
  EXPECT_EQ(portal_setup_run("gstreamer", d, &changed),
            "Die Einrichtung ist fehlgeschlagen. Ursache: Das Programm „pkexec“ fehlt. "
            "Installieren Sie bitte polkit.");
  // The pkexec path is still the missing one, yet the cause given is "no copy": the helper program
  // is obtained before pkexec is started.
  d.helper_program =
      []() -> base::Result<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>> {
    return base::make_error("no copy");
  };
  EXPECT_EQ(portal_setup_run("gstreamer", d, &changed),
            "Die Einrichtung ist fehlgeschlagen. Ursache: no copy");
}

// The real xdg-desktop-portal, with no back-end to serve it: the probe reports ScreenCast
// missing.
TEST_F(PortalSetupProbeTest, RealPortalWithoutBackEnd) {
  const char* portal_program = "/usr/libexec/xdg-desktop-portal";
  if (!std::filesystem::exists(portal_program))
    GTEST_SKIP() << "xdg-desktop-portal is not installed here";
  TempDir empty;
  base::ProcessOptions options;
  // Puts the portal on the test's own bus; --replace then cannot take the name from the portal of
  // the user's session.
  options.env = bus_->env();
  // An empty folder offers no back-end descriptions, and the separate config folder below keeps
  // the user's own portal settings out of the result.
  options.env["XDG_DESKTOP_PORTAL_DIR"] = empty.path().string();
  options.env["XDG_CURRENT_DESKTOP"] = "nobackend";
  options.env["XDG_CONFIG_HOME"] = (empty.path() / "config").string();
  auto pid = base::spawn_process({portal_program, "--replace"}, options);
  ASSERT_TRUE(pid) << pid.error().message();
  test_support::ChildProcess process(*pid);

  std::optional<PortalFinding> finding;
  // Until the portal owns its name, the check counts as nothing missing and returns no finding, so
  // it is repeated until an interface is reported.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        finding = portal_setup_check(deps());
        return finding && finding->missing;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(100)))
      << "the portal never answered";
  // Neither interface has a back-end; ScreenCast is reported because it is asked first.
  EXPECT_EQ(finding->missing, "ScreenCast");
}

// GStreamer of this machine, then one whose plug-in path holds nothing (in a fresh process, as
// GStreamer starts once per process).
TEST(PortalSetupGstreamerTest, PipewiresrcWithAndWithout) {
  // The threadsafe style runs the test binary again for the child, where the default style only
  // forks the current process with whatever GStreamer state it already has.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit status 3 stands for "missing" and 4 for "found", so a child that ends in another way
  // fails the test as well. The registry lies in the temporary folder because a cached one could
  // still list the plug-in. The variables are set in the child only, so the check below sees the
  // machine's normal paths.
  EXPECT_EXIT(
      {
        bool missing = false;
        {
          // Gone before exit(), which runs no destructor of this scope.
          TempDir dir;
          setenv("GST_REGISTRY", (dir.path() / "registry.bin").c_str(), 1);
          setenv("GST_PLUGIN_SYSTEM_PATH", dir.path().c_str(), 1);
          setenv("GST_PLUGIN_PATH", dir.path().c_str(), 1);
          missing = gstreamer_pipewiresrc_missing();
        }
        std::exit(missing ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  // Only this one library path is looked at, so systems that keep their plug-ins elsewhere skip
  // the second half; the first half has run by then.
  const bool installed =
      std::filesystem::exists("/usr/lib/x86_64-linux-gnu/gstreamer-1.0/libgstpipewire.so");
  if (!installed) GTEST_SKIP() << "GStreamer's pipewire plug-in is not installed here";
  EXPECT_FALSE(gstreamer_pipewiresrc_missing());
}

}  // namespace
}  // namespace libquorvane::internal_relay
