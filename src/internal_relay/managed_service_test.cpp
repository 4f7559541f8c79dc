// ctest-label: integration
#include "src/internal_relay/managed_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/base/platform/proc_snapshot.h"
#include "src/internal_relay/managed_unit_test_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/temp_home.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;
using test_support::FakeBehaviour;
using test_support::FakeCommands;
using test_support::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// A copy of this program started with PELVANTOR_LINGER stays until it is signalled: a stand-in
// for the installed server and tray.
const bool lingering = [] {
  if (!std::getenv("PELVANTOR_LINGER")) return false;
  for (;;) ::pause();
}();

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

const std::string kTwentyLines = [] {
  std::string s;
  for (int i = 1; i <= 20; ++i) s += "systemd says no " + std::to_string(i) + "\n";
  return s;
}();

// A small systemd in a shell script: units are active or enabled while a marker file exists;
// "fail-<verb>" (or "fail-<verb>-<unit>") makes a command fail with twenty lines of error
// output; "<unit>.dies" holds how many "is-active" answers a started unit gives before it ends.
std::string systemctl_script(const fs::path& state) {
  return "S=" + test_support::sh_quote(state.string()) + R"(
verb=$1; shift
now=
[ "$1" = "--quiet" ] && shift
[ "$1" = "--now" ] && { now=1; shift; }
unit=$1
if [ -e "$S/fail-$verb" ] || [ -e "$S/fail-$verb-$unit" ]; then
  i=1; while [ $i -le 20 ]; do echo "systemd says no $i" >&2; i=$((i+1)); done; exit 1
fi
if [ -e "$S/unreachable-$verb" ]; then
  n=$(cat "$S/unreachable-$verb")
  if [ "$n" -gt 0 ]; then
    echo $((n-1)) > "$S/unreachable-$verb"
    echo "Failed to connect to bus: Connection timed out" >&2; exit 1
  fi
fi
case $verb in
  is-active)
    if [ -e "$S/$unit.active" ] && [ -e "$S/$unit.lives" ]; then
      n=$(cat "$S/$unit.lives")
      if [ "$n" -le 0 ]; then rm -f "$S/$unit.active" "$S/$unit.lives"; else echo $((n-1)) > "$S/$unit.lives"; fi
    fi
    test -e "$S/$unit.active" || exit 3;;
  is-enabled) test -e "$S/$unit.enabled";;
  start) touch "$S/$unit.active"; [ -e "$S/$unit.dies" ] && cp "$S/$unit.dies" "$S/$unit.lives"; true;;
  stop) rm -f "$S/$unit.active";;
  enable) touch "$S/$unit.enabled";;
  disable) rm -f "$S/$unit.enabled"; [ -n "$now" ] && rm -f "$S/$unit.active"; true;;
  daemon-reload) true;;
  *) exit 3;;
esac
)";
}

const Calls kStateQuestions = {{"is-enabled", "--quiet", "quorvane.service"},
                               {"is-active", "--quiet", "quorvane.service"},
                               {"is-active", "--quiet", "pelvantor.service"}};

Calls watch_calls() { return Calls(10, {"is-active", "--quiet", "pelvantor.service"}); }
Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ManagedServiceTest : public ::testing::Test {
 public:
  void SetUp() override { reset(); }
  // A fresh tree and systemd, for each case of a table.
  void reset() {
    fake_.reset();
    fs::remove_all(dir_.path());
    kills_.clear();
    sleeps_.clear();
    fs::create_directories(state_);
    fake_.emplace();
    fake_->add("systemctl", FakeBehaviour::runs(systemctl_script(state_)));
    fake_->install_path();
    fs::create_directories(root_ / "etc/systemd/system");
    write_file(build_ / "pelvantor", "program v2");
    write_file(build_ / "libsciter-gtk.so", "engine v2");
    deps_ = default_managed_service_deps();
    deps_.paths = ManagedServicePaths(root_);
    deps_.owner = ::geteuid();
    deps_.kill_processes = [this](const fs::path& p) { kills_.push_back(p); };
    deps_.executable = [this] { return base::Result<fs::path>(build_ / "pelvantor"); };
    deps_.pkexec_uid.reset();
    deps_.user_by_uid = [this](std::uint32_t uid) -> std::optional<base::platform::UserEntry> {
      if (uid != ::geteuid()) return std::nullopt;
      return base::platform::UserEntry{"ann", uid, home_.string(), "/bin/sh"};
    };
    deps_.config_path = [](std::string_view suffix) {
      return fs::path("/root/.config/QuorvaneInternal") /
             ("QuorvaneInternal" + std::string(suffix) + ".toml");
    };
    deps_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
  }

  void unit_state(const std::string& marker) { write_file(state_ / marker, ""); }
  void dies_after(int answers) {
    write_file(state_ / "pelvantor.service.dies", std::to_string(answers));
  }
  bool has_state(const std::string& marker) { return fs::exists(state_ / marker); }
  // The next `answers` state questions after the service's start fail to reach systemd.
  void unreachable_after_start(int answers) {
    deps_.systemctl = [this, answers,
                       real = deps_.systemctl](const std::vector<std::string>& args) {
      auto done = real(args);
      if (args.front() == "start")
        write_file(state_ / "unreachable-is-active", std::to_string(answers));
      return done;
    };
  }
  Calls systemctl_calls() { return fake_->calls("systemctl"); }
  ManagedServicePaths paths() const { return deps_.paths; }
  // An installation as an earlier version left it.
  void installed_before(bool active) {
    write_file(paths().unit_file, managed_unit_text(paths().program_file));
    write_file(paths().program_file, "program v1");
    write_file(paths().program_folder / "libsciter-gtk.so", "engine v1");
    write_file(paths().version_file, "1.11.0");
    fs::permissions(paths().program_folder, fs::perms(0755));
    unit_state("pelvantor.service.enabled");
    if (active) unit_state("pelvantor.service.active");
  }

  TempDir dir_;
  fs::path root_ = dir_.path() / "root";
  fs::path build_ = dir_.path() / "build";
  fs::path home_ = dir_.path() / "home";
  fs::path state_ = dir_.path() / "state";
  std::optional<FakeCommands> fake_;
  ManagedServiceDeps deps_;
  std::vector<fs::path> kills_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST(ManagedUnitTest, TheUnitFileIsByteExact) {
  EXPECT_EQ(managed_unit_text("/opt/pelvantor/QuorvaneInternal"), kExpectedUnitText);
}

// Started directly as root: no PKEXEC_UID, so the unit is written and no configuration copied.
TEST_F(ManagedServiceTest, AFirstInstallationWithoutARequestingUser) {
  ASSERT_TRUE(install_managed_service(false, false, deps_));
  EXPECT_EQ(read_file(paths().unit_file), managed_unit_text(paths().program_file));
  EXPECT_EQ(read_file(paths().program_file), "program v2");
  EXPECT_EQ(read_file(paths().program_folder / "libsciter-gtk.so"), "engine v2");
  EXPECT_EQ(read_file(paths().version_file), "1.12.2");
  EXPECT_EQ(mode_of(paths().program_folder), 0755u);
  EXPECT_EQ(mode_of(paths().program_file), 0755u);
  EXPECT_EQ(mode_of(paths().version_file), 0644u);
  EXPECT_EQ(mode_of(paths().unit_file), 0644u);
  EXPECT_FALSE(fs::exists(paths().service_config));
  EXPECT_EQ(
      systemctl_calls(),
      (kStateQuestions +
       Calls{{"daemon-reload"}, {"enable", "pelvantor.service"}, {"start", "pelvantor.service"}} +
       watch_calls()));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(300)));
  EXPECT_EQ(kills_, std::vector<fs::path>{paths().program_file});
  for (const auto& entry : fs::directory_iterator(paths().program_folder))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

struct ServiceCase {
  std::string name;
  bool replace;
  bool upgrade;
  std::function<void(ManagedServiceTest&)> setup;
  std::string error;  // empty: success
  Calls calls;
};

TEST_F(ManagedServiceTest, Operations) {
  const std::string consent =
      "Der vorhandene Quorvane-Dienst wurde nicht ersetzt. Bestätigen Sie den Austausch im Dialog.";
  const ServiceCase cases[] = {
      {"install beside an enabled quorvane.service",
       false,
       false,
       [](ManagedServiceTest& t) { t.unit_state("quorvane.service.enabled"); },
       consent,
       {kStateQuestions[0], kStateQuestions[1]}},
      {"replace it", true, false,
       [](ManagedServiceTest& t) { t.unit_state("quorvane.service.enabled"); }, "",
       kStateQuestions +
           Calls{{"daemon-reload"},
                 {"enable", "pelvantor.service"},
                 {"disable", "--now", "quorvane.service"},
                 {"start", "pelvantor.service"}} +
           watch_calls()},
      {"update without a unit",
       false,
       true,
       [](ManagedServiceTest&) {},
       "Der Pelvantordienst ist nicht mehr installiert.",
       {}},
      {"update of a stopped service",
       false,
       true,
       [](ManagedServiceTest& t) { t.installed_before(false); },
       "",
       {kStateQuestions[2]}},
      {"update of a running service", false, true,
       [](ManagedServiceTest& t) { t.installed_before(true); }, "",
       Calls{kStateQuestions[2], {"stop", "pelvantor.service"}, {"start", "pelvantor.service"}} +
           watch_calls()},
      {"install over a stopped unit starts it", false, false,
       [](ManagedServiceTest& t) { t.installed_before(false); }, "",
       kStateQuestions + Calls{{"start", "pelvantor.service"}} + watch_calls()},
      {"no engine library beside the program", false, false,
       [](ManagedServiceTest& t) { fs::remove(t.build_ / "libsciter-gtk.so"); },
       "Die Sciter-Laufzeit „libsciter-gtk.so“ fehlt neben der Programmdatei.", kStateQuestions},
      {"an engine library that is a link", false, false,
       [](ManagedServiceTest& t) {
         fs::remove(t.build_ / "libsciter-gtk.so");
         fs::create_symlink(t.build_ / "pelvantor", t.build_ / "libsciter-gtk.so");
       },
       "Die Sciter-Laufzeit „libsciter-gtk.so“ fehlt neben der Programmdatei.", kStateQuestions},
      {"no program folder", false, false,
       [](ManagedServiceTest& t) {
         t.deps_.executable = [] { return base::Result<fs::path>(fs::path("pelvantor")); };
       },
       "Der Programmordner fehlt.", kStateQuestions},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup(*this);
    const bool had_unit = fs::exists(paths().unit_file);
    auto done = install_managed_service(c.replace, c.upgrade, deps_);
    EXPECT_EQ(done ? "" : done.error().message(), c.error);
    EXPECT_EQ(systemctl_calls(), c.calls);
    if (!c.error.empty()) {
      // Refused before any change.
      EXPECT_EQ(fs::exists(paths().unit_file), had_unit);
      EXPECT_TRUE(kills_.empty());
      continue;
    }
    EXPECT_EQ(read_file(paths().program_file), "program v2");
    EXPECT_EQ(read_file(paths().version_file), "1.12.2");
    EXPECT_EQ(has_state("pelvantor.service.active"), !(c.upgrade && c.calls.size() == 1));
  }
}

// Run from the program folder itself: nothing to copy, but the service is (re)started and the
// version file written.
TEST_F(ManagedServiceTest, RunningFromTheProgramFolderCopiesNothing) {
  installed_before(true);
  deps_.executable = [this] { return base::Result<fs::path>(paths().program_file); };
  ASSERT_TRUE(install_managed_service(false, false, deps_));
  EXPECT_EQ(read_file(paths().program_file), "program v1");
  EXPECT_EQ(read_file(paths().version_file), "1.12.2");
  EXPECT_EQ(systemctl_calls(),
            (kStateQuestions +
             Calls{{"stop", "pelvantor.service"}, {"start", "pelvantor.service"}} + watch_calls()));
}

// The new service ends within the watch: the earlier files, version and running service come
// back.
TEST_F(ManagedServiceTest, AServiceThatDiesInTheWatchPutsTheEarlierOneBack) {
  installed_before(true);
  dies_after(4);
  auto done = install_managed_service(false, false, deps_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Der Pelvantordienst wurde während des Starts beendet.");
  EXPECT_EQ(read_file(paths().program_file), "program v1");
  EXPECT_EQ(read_file(paths().program_folder / "libsciter-gtk.so"), "engine v1");
  EXPECT_EQ(read_file(paths().version_file), "1.11.0");
  EXPECT_EQ(read_file(paths().unit_file), managed_unit_text(paths().program_file));
  EXPECT_EQ(sleeps_.size(), 5u);
  EXPECT_EQ(
      systemctl_calls(),
      (kStateQuestions + Calls{{"stop", "pelvantor.service"}, {"start", "pelvantor.service"}} +
       Calls(5, {"is-active", "--quiet", "pelvantor.service"}) +
       Calls{{"is-active", "--quiet", "pelvantor.service"}, {"start", "pelvantor.service"}}));
  EXPECT_TRUE(has_state("pelvantor.service.active"));
  EXPECT_EQ(kills_.size(), 2u);
  for (const auto& entry : fs::directory_iterator(paths().program_folder))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// On a loaded machine systemctl may fail to reach systemd (exit status 1): such a round of the
// watch says nothing about the service, and only the unit's own "not active" (3) ends it.
TEST_F(ManagedServiceTest, TheWatchJudgesTheUnitsAnswerNotAQuestionThatFailed) {
  installed_before(true);
  unreachable_after_start(4);
  ASSERT_TRUE(install_managed_service(false, false, deps_));
  EXPECT_EQ(read_file(paths().program_file), "program v2");
  EXPECT_EQ(read_file(paths().version_file), "1.12.2");
  EXPECT_TRUE(has_state("pelvantor.service.active"));
  EXPECT_EQ(sleeps_.size(), 10u);

  // Unanswered rounds and then the unit's end: the end still counts.
  reset();
  installed_before(true);
  unreachable_after_start(3);
  dies_after(4);
  auto done = install_managed_service(false, false, deps_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Der Pelvantordienst wurde während des Starts beendet.");
  EXPECT_EQ(read_file(paths().program_file), "program v1");
  EXPECT_EQ(read_file(paths().version_file), "1.11.0");
}

// Whether the installed service runs is asked before anything changes, and a question that got
// no answer refuses the operation with everything as it was. Read as "not active", an update
// would leave the earlier program running under the new files and report success, and a
// roll-back would stop the running service for good. Without a unit file nothing can run yet.
TEST_F(ManagedServiceTest, AnUnansweredStateOfTheInstalledServiceChangesNothing) {
  for (const bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "update" : "install");
    reset();
    installed_before(true);
    // An update does not ask about the family's service.
    write_file(state_ / "unreachable-is-active", upgrade ? "1" : "2");
    auto done = install_managed_service(false, upgrade, deps_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              "Der Zustand des Pelvantordienstes konnte nicht abgefragt werden.");
    EXPECT_EQ(systemctl_calls(), upgrade ? Calls{kStateQuestions[2]} : kStateQuestions);
    EXPECT_EQ(read_file(paths().program_file), "program v1");
    EXPECT_EQ(read_file(paths().version_file), "1.11.0");
    EXPECT_TRUE(has_state("pelvantor.service.active"));
    EXPECT_TRUE(kills_.empty());
  }
  reset();
  write_file(state_ / "unreachable-is-active", "2");
  ASSERT_TRUE(install_managed_service(false, false, deps_));
  EXPECT_EQ(read_file(paths().version_file), "1.12.2");
  EXPECT_TRUE(has_state("pelvantor.service.active"));
}

// A program that cannot be copied (here not a regular file) stops the installation before any
// file is swapped; the stopped service is started again.
TEST_F(ManagedServiceTest, AFileThatCannotBeCopiedChangesNothing) {
  installed_before(true);
  ASSERT_EQ(::mkfifo((build_ / "fifo").c_str(), 0600), 0);
  deps_.executable = [this] { return base::Result<fs::path>(build_ / "fifo"); };
  auto done = install_managed_service(false, false, deps_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "„QuorvaneInternal“ konnte nicht kopiert werden.");
  EXPECT_EQ(read_file(paths().program_file), "program v1");
  EXPECT_EQ(read_file(paths().version_file), "1.11.0");
  EXPECT_TRUE(has_state("pelvantor.service.active"));
  EXPECT_FALSE(fs::exists(paths().program_folder / ".QuorvaneInternal.new"));
}

// A first installation that replaced quorvane.service dies: the unit and the staged
// configuration go, quorvane.service is enabled and started again.
TEST_F(ManagedServiceTest, AFirstInstallationThatDiesIsUndoneWhole) {
  write_file(home_ / ".config/QuorvaneInternal/QuorvaneInternal.toml", "id = 'ann'\n");
  deps_.pkexec_uid = std::to_string(::geteuid());
  unit_state("quorvane.service.enabled");
  unit_state("quorvane.service.active");
  dies_after(0);
  auto done = install_managed_service(true, false, deps_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "Der Pelvantordienst wurde während des Starts beendet.");
  EXPECT_FALSE(fs::exists(paths().unit_file));
  EXPECT_FALSE(fs::exists(paths().service_config));
  EXPECT_FALSE(fs::exists(paths().program_file));
  EXPECT_FALSE(fs::exists(paths().program_folder / "libsciter-gtk.so"));
  EXPECT_FALSE(fs::exists(paths().version_file));
  EXPECT_TRUE(has_state("quorvane.service.enabled"));
  EXPECT_TRUE(has_state("quorvane.service.active"));
  EXPECT_FALSE(has_state("pelvantor.service.enabled"));
  const Calls calls = systemctl_calls();
  ASSERT_GE(calls.size(), 5u);
  const Calls tail(calls.end() - 5, calls.end());
  EXPECT_EQ(tail, (Calls{{"is-active", "--quiet", "pelvantor.service"},
                         {"disable", "pelvantor.service"},
                         {"daemon-reload"},
                         {"enable", "quorvane.service"},
                         {"start", "quorvane.service"}}));
}

// The roll-back's own failure is told after the first one; systemctl's error output whole.
TEST_F(ManagedServiceTest, ARollBackThatFailsSaysBoth) {
  unit_state("fail-daemon-reload");
  auto done = install_managed_service(false, false, deps_);
  ASSERT_FALSE(done);
  const std::string reload = "„systemctl daemon-reload“ ist fehlgeschlagen. Ursache: " +
                             kTwentyLines.substr(0, kTwentyLines.size() - 1);
  EXPECT_EQ(done.error().message(),
            reload +
                " Die vorherige Dienstversion konnte nicht vollständig wiederhergestellt werden. "
                "Ursache: " +
                reload);
  EXPECT_FALSE(fs::exists(paths().unit_file));
  EXPECT_FALSE(fs::exists(paths().program_file));
}

// PKEXEC_UID read strictly; the user's two files staged root-only.
TEST_F(ManagedServiceTest, TheRequestingUsersConfiguration) {
  const std::string me = std::to_string(::geteuid());
  struct Case {
    std::optional<std::string> uid;
    std::string error;
    bool copied;
  };
  const Case cases[] = {
      {me, "", true},
      {"+" + me, "", true},
      {"abc", "", false},
      {" " + me, "", false},
      {"4294967296", "", false},
      {"++" + me, "", false},
      {"-" + me, "", false},
      {"", "", false},
      {std::nullopt, "", false},
      {"4242", "Der anfragende Benutzer wurde nicht gefunden.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid.value_or("(unset)"));
    reset();
    write_file(home_ / ".config/QuorvaneInternal/QuorvaneInternal.toml", "main");
    write_file(home_ / ".config/QuorvaneInternal/QuorvaneInternal2.toml", "second");
    deps_.pkexec_uid = c.uid;
    auto done = install_managed_service(false, false, deps_);
    EXPECT_EQ(done ? "" : done.error().message(), c.error);
    EXPECT_EQ(fs::exists(paths().unit_file), c.error.empty());
    EXPECT_EQ(fs::exists(paths().service_config), c.copied);
    if (!c.copied) continue;
    EXPECT_EQ(mode_of(paths().service_config), 0700u);
    EXPECT_EQ(read_file(paths().service_config / "QuorvaneInternal.toml"), "main");
    EXPECT_EQ(read_file(paths().service_config / "QuorvaneInternal2.toml"), "second");
    EXPECT_EQ(mode_of(paths().service_config / "QuorvaneInternal.toml"), 0600u);
    EXPECT_EQ(mode_of(paths().service_config / "QuorvaneInternal2.toml"), 0600u);
  }
}

// A file the user points elsewhere, does not own or blows up is not taken; the installation
// is undone.
TEST_F(ManagedServiceTest, UserFilesThatAreNotPlainlyTheirsAreRefused) {
  const fs::path config = home_ / ".config/QuorvaneInternal";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const Case cases[] = {
      {"a link to root's file",
       [&] {
         write_file(dir_.path() / "secret", "root only");
         fs::create_directories(config);
         fs::create_symlink(dir_.path() / "secret", config / "QuorvaneInternal.toml");
       },
       "„QuorvaneInternal.toml“ ist ein Verweis."},
      {"a linked folder",
       [&] {
         write_file(dir_.path() / "elsewhere/QuorvaneInternal.toml", "x");
         fs::create_directories(home_ / ".config");
         fs::create_directory_symlink(dir_.path() / "elsewhere", config);
       },
       "„QuorvaneInternal“ ist ein Verweis."},
      {"another user's file",
       [&] {
         write_file(config / "QuorvaneInternal2.toml", "x");
         ASSERT_EQ(::chown((config / "QuorvaneInternal2.toml").c_str(), 4242, 4242), 0);
       },
       "„QuorvaneInternal2.toml“ gehört nicht dem anfragenden Benutzer."},
      {"a file too large",
       [&] {
         write_file(config / "QuorvaneInternal.toml", "");
         fs::resize_file(config / "QuorvaneInternal.toml", 5u << 20);
       },
       "„QuorvaneInternal.toml“ ist zu groß."},
      {"a folder in place of the file",
       [&] { fs::create_directories(config / "QuorvaneInternal.toml"); },
       "„QuorvaneInternal.toml“ ist keine gewöhnliche Datei."},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "chown of another user's file needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    deps_.pkexec_uid = std::to_string(::geteuid());
    auto done = install_managed_service(false, false, deps_);
    EXPECT_EQ(done ? "" : done.error().message(), c.error);
    EXPECT_FALSE(fs::exists(paths().unit_file));
    EXPECT_FALSE(fs::exists(paths().service_config));
    EXPECT_FALSE(fs::exists(paths().program_file));
  }
}

// A program folder that someone else could have prepared is not installed into.
TEST_F(ManagedServiceTest, AProgramFolderNotRootsAloneIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"a link",
       [&](const fs::path& folder) {
         fs::create_directories(dir_.path() / "bait");
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(dir_.path() / "bait", folder);
       },
       " ist ein Verweis und wird nicht verwendet."},
      {"another user's",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
       },
       " gehört einem anderen Benutzer und wird nicht verwendet."},
      {"writable by all",
       [](const fs::path& folder) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms(0777));
       },
       " ist für andere Benutzer beschreibbar und wird nicht verwendet."},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another user needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup(paths().program_folder);
    auto done = install_managed_service(false, false, deps_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "„" + paths().program_folder.string() + "“" + c.error);
    EXPECT_FALSE(fs::exists(paths().unit_file));
    EXPECT_FALSE(fs::exists(dir_.path() / "bait/QuorvaneInternal"));
    EXPECT_FALSE(fs::exists(dir_.path() / "bait/.QuorvaneInternal.new"));
  }
}

TEST_F(ManagedServiceTest, Uninstall) {
  ASSERT_TRUE(uninstall_managed_service(deps_));
  EXPECT_TRUE(systemctl_calls().empty());
  EXPECT_TRUE(kills_.empty());

  installed_before(true);
  ASSERT_TRUE(uninstall_managed_service(deps_));
  EXPECT_EQ(systemctl_calls(),
            (Calls{{"disable", "--now", "pelvantor.service"}, {"daemon-reload"}}));
  EXPECT_EQ(kills_, std::vector<fs::path>{paths().program_file});
  EXPECT_FALSE(fs::exists(paths().unit_file));
  EXPECT_EQ(read_file(paths().version_file), "1.11.0");
  EXPECT_TRUE(fs::exists(paths().program_file));
  EXPECT_FALSE(has_state("pelvantor.service.active"));

  installed_before(true);
  unit_state("fail-disable");
  auto done = uninstall_managed_service(deps_);
  ASSERT_FALSE(done);
  EXPECT_TRUE(
      done.error().message().starts_with("„systemctl disable --now pelvantor.service“ ist "
                                         "fehlgeschlagen. Ursache: systemd says no 1\n"));
  EXPECT_TRUE(fs::exists(paths().unit_file));
}

TEST(SystemctlCheckedTest, ErrorOutputIsDecodedAndTrimmed) {
  FakeCommands fake;
  fake.add("systemctl", FakeBehaviour::answers("out\n", 4, "  \n bad \xff byte\t\n\n"));
  fake.install_path();
  auto done = systemctl_checked({"start", "a b"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "„systemctl start a b“ ist fehlgeschlagen. Ursache: bad \xEF\xBF\xBD byte");
  fake.add("systemctl");
  EXPECT_TRUE(systemctl_checked({"daemon-reload"}));
}

TEST(ServiceProcessesTest, FoundByExecutableAndFirstArgument) {
  using base::platform::ProcessRecord;
  const fs::path program = "/opt/pelvantor/QuorvaneInternal";
  const std::vector<ProcessRecord> table = {
      {1, 0, program, {"x", "--server"}, ""},
      {2, 1000, fs::path(program.string() + " (deleted)"), {"y", "--tray"}, ""},
      {3, 0, program, {"x", "--service"}, ""},
      {4, 0, program, {"x"}, ""},
      {5, 1000, "/usr/bin/vim", {"vim", "/opt/pelvantor/QuorvaneInternal --server"}, ""},
      {6, 1000, std::nullopt, {"/opt/pelvantor/QuorvaneInternal", "--server"}, ""},
      {7, 1000, "/opt/pelvantor/QuorvaneInternal2", {"x", "--server"}, ""},
  };
  EXPECT_EQ(service_process_ids(table, program), (std::vector<pid_t>{1, 2}));
}

// Only in a pid namespace this test made: the installed program's server goes, its other
// processes and another program with the same role stay.
TEST(ServiceProcessesTest, KillsOnlyTheInstalledServerAndTray) {
  SKIP_WITHOUT_NAMESPACES(test_support::kPidNamespace);
  TempDir dir;
  const fs::path program = dir.path() / "opt/pelvantor/QuorvaneInternal";
  const fs::path other = dir.path() / "other/QuorvaneInternal";
  for (const auto& p : {program, other}) {
    fs::create_directories(p.parent_path());
    fs::copy_file("/proc/self/exe", p);
    fs::permissions(p, fs::perms(0755));
  }
  const std::string script = test_support::sh_quote(program.string()) + " --server & " +
                             test_support::sh_quote(program.string()) + " --tray & " +
                             test_support::sh_quote(program.string()) + " --cm & " +
                             test_support::sh_quote(other.string()) + " --server & wait";
  base::ProcessOptions options;
  options.env["PELVANTOR_LINGER"] = "1";
  auto box =
      test_support::spawn_in_namespaces(test_support::NamespaceSetup(test_support::kPidNamespace),
                                        {"/bin/sh", "-c", script}, options);
  ASSERT_TRUE(box) << box.error().message();
  auto ours = [&](const fs::path& exe) {
    std::vector<base::platform::ProcessRecord> found;
    for (auto& p : base::platform::process_snapshot())
      if (p.exe == exe) found.push_back(p);
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((ours(program).size() < 3 || ours(other).empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(ours(program).size(), 3u);
  kill_service_processes(program);
  while (ours(program).size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto left = ours(program);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].args.at(1), "--cm");
  EXPECT_EQ(ours(other).size(), 1u);
  box->stop();
}

}  // namespace
}  // namespace libquorvane::internal_relay
