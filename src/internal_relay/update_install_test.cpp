// ctest-label: integration
// ctest-needs: test-rendezvous
// The update's installation of each kind against a real HTTPS update server on loopback, with
// packages the tests build, stub pkexec and new versions that record how they were started.

#include "src/internal_relay/update_install.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/process.h"
#include "libs/vqz_common/transport/tls_test_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::internal_relay {
namespace {

namespace fs = std::filesystem;
using test_support::FakeBehaviour;
using test_support::FakeCommands;
using test_support::sh_quote;

constexpr std::string_view kFailed = "Das Update auf Version 1.13 ist fehlgeschlagen. ";
constexpr std::string_view kIncomplete =
    "Das heruntergeladene Archiv enthält die Pelvantor nicht vollständig.";
constexpr std::string_view kDamaged =
    "Die heruntergeladene Datei ist unvollständig oder beschädigt. Bitte versuchen Sie es später "
    "erneut.";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string read(const fs::path& path) { return base::read_file(path).value_or("<missing>"); }

void write(const fs::path& path, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
  ASSERT_TRUE(base::write_file_atomic(path, std::string(bytes)));
  fs::permissions(path, mode);
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The files of a folder by name, with their contents; links and folders named as such.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink()) {
      out[name] = "<link>";
    } else if (entry.is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = read(entry.path());
    }
  }
  return out;
}

// The program the tests install: a shell script that writes how it was started to `record`.
std::string recording_program(const fs::path& record, std::string_view version) {
  return fmt::format("#!/bin/sh\n# {}\nprintf '%s\\n' \"$0\" \"$@\" > {}.part && mv {}.part {}\n",
                     version, sh_quote(record.string()), sh_quote(record.string()),
                     sh_quote(record.string()));
}

// What an archive holds.
struct ArchiveLayout {
  bool folder = true;
  bool executable = true;
  bool library = true;
  // "Pelvantor" is a link to a folder beside it that holds both files.
  bool folder_linked = false;
  // The executable is a link to the library.
  bool executable_linked = false;
  std::string executable_bytes = {};
};

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& dir : {served_, apps_, temp_, program_folder_, package_dir_}) {
      fs::create_directories(dir);
    }
    fs::permissions(program_folder_, fs::perms(0755));
    ASSERT_TRUE(base::write_file_atomic(root() / "cert.pem", cert_.cert_pem));
    ASSERT_TRUE(base::write_file_atomic(root() / "key.pem", cert_.key_pem));
    write(apps_ / "QuorvaneInternal", "old program", fs::perms(0755));
    write(apps_ / "libsciter-gtk.so", "old library");
    start();
  }

  void start(std::string_view fault = "none") {
    server_.reset();
    auto server = test_rendezvous::TestRendezvousProcess::start(
        {"--update-tls-cert=" + (root() / "cert.pem").string(),
         "--update-tls-key=" + (root() / "key.pem").string(), "--update-root=" + served_.string(),
         "--update-fault=" + std::string(fault)});
    ASSERT_TRUE(server) << server.error().message();
    server_.emplace(std::move(*server));
  }

  const fs::path& root() const { return home_.root(); }
  std::string host() const { return server_->address("update"); }

  // A machine of the folder kind; the other kinds change single paths.
  UpdateInstallDeps deps() {
    UpdateInstallDeps d;
    d.update.paths.unit_file = root() / "no-unit";
    d.update.paths.package_root = package_dir_;
    d.update.paths.dpkg = root() / "no-dpkg";
    d.update.paths.executable = [exe = apps_ / "QuorvaneInternal"] {
      return base::Result<fs::path>(exe);
    };
    d.update.paths.appimage = [] { return std::optional<std::string>(); };
    d.update.paths.temp_root = temp_;
    d.update.host = host();
    d.update.trust_roots_pem = cert_.cert_pem;
    d.service.pkexec = fakes_.bin_dir() / "pkexec";
    d.service.run_systemctl = [this](const std::vector<std::string>& args) {
      return service_active_ &&
             args == std::vector<std::string>{"is-active", "--quiet", "pelvantor.service"};
    };
    d.service.program_folder = program_folder_;
    d.service.program_owner = ::getuid();
    d.service.start_detached = [](const std::vector<std::string>& argv) -> base::Result<void> {
      auto pid = base::spawn_process(argv, {}, true);
      if (!pid) return std::unexpected(pid.error());
      return {};
    };
    d.service.end_process = [this](int code) { ended_ = code; };
    return d;
  }

  // Serves `bytes` under `name` and returns the update that offers them.
  UpdateInfo publish(const std::string& name, std::string_view bytes) {
    EXPECT_TRUE(base::write_file_atomic(served_ / name, std::string(bytes)));
    return UpdateInfo{"1.13", fmt::format("https://{}/{}", host(), name), sha256_hex(bytes),
                      bytes.size()};
  }

  // The tar.gz the update server offers, made by tar from a folder laid out as asked.
  std::string archive(const ArchiveLayout& layout) {
    const fs::path stage = root() / fmt::format("stage-{}", ++stages_);
    const fs::path top = stage / (layout.folder_linked ? "real" : "Pelvantor");
    const fs::path files = layout.folder ? top : stage;
    fs::create_directories(files);
    if (layout.folder_linked) fs::create_directory_symlink("real", stage / "Pelvantor");
    if (layout.library) write(files / "libsciter-gtk.so", "new library");
    if (layout.executable_linked) {
      fs::create_symlink("libsciter-gtk.so", files / "QuorvaneInternal");
    } else if (layout.executable) {
      write(files / "QuorvaneInternal",
            layout.executable_bytes.empty() ? recording_program(started_, "new")
                                            : layout.executable_bytes,
            fs::perms(0755));
    }
    const fs::path out = stage.string() + ".tar.gz";
    std::vector<std::string> argv{"tar", "-czf", out.string(), "-C", stage.string()};
    for (const auto& entry : fs::directory_iterator(stage))
      argv.push_back(entry.path().filename().string());
    auto tar = base::run_process(argv);
    EXPECT_TRUE(tar && tar->success());
    return read(out);
  }

  UpdateInfo publish_archive(const ArchiveLayout& layout = {}) {
    return publish("Pelvantor-Linux.tar.gz", archive(layout));
  }

  // What the started program recorded: its path and arguments.
  std::vector<std::string> started_with() {
    test_support::wait_until([&] { return fs::exists(started_); }, std::chrono::minutes(1),
                             std::chrono::milliseconds(20));
    std::vector<std::string> lines;
    std::string text = read(started_);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  std::string replace_argument() const { return fmt::format("--internal-replace={}", ::getpid()); }

  // A failed installation left: the error once, an empty status, the update still offered,
  // and no update folder.
  void expect_failed(UpdateState& state, const UpdateInfo& info, std::string_view cause) {
    EXPECT_EQ(ended_, -1);
    EXPECT_FALSE(state.install_running);
    EXPECT_EQ(get_internal_update_status(state), "");
    EXPECT_EQ(get_internal_update_version(state), info.version);
    const std::string error = take_internal_update_error(state);
    EXPECT_TRUE(error.starts_with(std::string(kFailed) + std::string(cause))) << error;
    EXPECT_EQ(take_internal_update_error(state), "");
    EXPECT_TRUE(fs::is_empty(temp_)) << listing(temp_).begin()->first;
  }

  // The installation as the page starts it, on its own thread, until it failed or ended the
  // process.
  UpdateState& run(const UpdateInfo& info, const UpdateInstallDeps& d) {
    state_.emplace();
    state_->found = info;
    EXPECT_TRUE(start_internal_update(*state_, d));
    const bool ended = test_support::wait_until(
        [this] {
          std::lock_guard lock(state_->mutex);
          return !state_->install_running || ended_ != -1;
        },
        std::chrono::minutes(5), std::chrono::milliseconds(20));
    if (!ended) ADD_FAILURE() << "the installation did not end";
    return *state_;
  }

  const std::map<std::string, std::string> old_apps_{{"QuorvaneInternal", "old program"},
                                                     {"libsciter-gtk.so", "old library"}};

  test_support::TempHome home_;
  fs::path served_ = home_.root() / "served";
  fs::path apps_ = home_.root() / "apps";
  fs::path temp_ = home_.root() / "tmp";
  fs::path program_folder_ = home_.root() / "opt-pelvantor";
  fs::path package_dir_ = home_.root() / "opt/dorbelcue/pelvantor";
  fs::path started_ = home_.root() / "started";
  vqz_common::transport::testing::TestCertificate cert_ =
      vqz_common::transport::testing::make_self_signed_certificate();
  std::optional<test_rendezvous::TestRendezvousProcess> server_;
  FakeCommands fakes_;
  bool service_active_ = false;
  // The code the installation ended the process with; -1 while it has not.
  std::atomic<int> ended_{-1};
  std::optional<UpdateState> state_;
  int stages_ = 0;
};

TEST_F(UpdateInstallTest, StartDoesNothingWithoutAnUpdateOrWhileOneRuns) {
  UpdateState state;
  EXPECT_FALSE(start_internal_update(state, deps()));
  EXPECT_EQ(state.status, "");
  state.found = UpdateInfo{"1.13", "https://x/y", std::string(64, 'a'), 1};
  state.install_running = true;
  EXPECT_FALSE(start_internal_update(state, deps()));
  EXPECT_EQ(state.status, "");
  EXPECT_EQ(server_->count_events("update GET", std::chrono::milliseconds(100)), 0u);
}

TEST_F(UpdateInstallTest, FolderKindSwapsBothFilesAndStartsTheNewVersion) {
  const UpdateInfo info = publish_archive();
  UpdateState& state = run(info, deps());
  EXPECT_EQ(ended_, 0);
  EXPECT_EQ(get_internal_update_status(state), "Die Pelvantor wird neu gestartet …");
  EXPECT_EQ(take_internal_update_error(state), "");
  const auto files = listing(apps_);
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"QuorvaneInternal", recording_program(started_, "new")},
                       {"QuorvaneInternal.old", "old program"},
                       {"libsciter-gtk.so", "new library"},
                       {"libsciter-gtk.so.old", "old library"}}));
  EXPECT_EQ(mode_of(apps_ / "QuorvaneInternal") & 0111, 0111u);
  EXPECT_EQ(mode_of(apps_ / "libsciter-gtk.so") & 0111, 0u);
  EXPECT_EQ(started_with(),
            (std::vector<std::string>{(apps_ / "QuorvaneInternal").string(), replace_argument()}));
  EXPECT_TRUE(fs::is_empty(temp_));

  // The next check's tidying removes the backups.
  remove_update_leftovers(apps_ / "QuorvaneInternal");
  remove_update_leftovers(apps_ / "libsciter-gtk.so");
  EXPECT_EQ(listing(apps_).size(), 2u);
}

TEST_F(UpdateInstallTest, AnArchiveWithoutTheFolderOrAFileOrWithALinkIsIncomplete) {
  struct Case {
    std::string name;
    std::optional<ArchiveLayout> layout;  // none: bytes that are no archive
  } cases[] = {
      {"no folder", ArchiveLayout{.folder = false}},
      {"only the executable", ArchiveLayout{.library = false}},
      {"only the library", ArchiveLayout{.executable = false}},
      {"the folder a link", ArchiveLayout{.folder_linked = true}},
      {"the executable a link", ArchiveLayout{.executable_linked = true}},
      {"no archive", std::nullopt},
  };
  for (const auto& c : cases) {
    const UpdateInfo info = c.layout ? publish_archive(*c.layout)
                                     : publish("Pelvantor-Linux.tar.gz", "not gzip at all");
    UpdateState& state = run(info, deps());
    SCOPED_TRACE(c.name);
    expect_failed(state, info, kIncomplete);
    EXPECT_EQ(listing(apps_), old_apps_);
  }
}

TEST_F(UpdateInstallTest, AFaultyDownloadKeepsTheProgramAndLeavesNoFiles) {
  const std::string bytes = archive({});
  struct Case {
    std::string fault;
    std::string cause;
  } cases[] = {
      {"extra-byte", "Die heruntergeladene Datei ist größer als angekündigt."},
      {"short", std::string(kDamaged)},
      {"wrong-digest", std::string(kDamaged)},
      {"status-404", "HTTP status 404"},
  };
  for (const auto& c : cases) {
    start(c.fault);
    const UpdateInfo info = publish("Pelvantor-Linux.tar.gz", bytes);
    SCOPED_TRACE(c.fault);
    // The folder kind and the AppImage kind.
    expect_failed(run(info, deps()), info, c.cause);
    EXPECT_EQ(listing(apps_), old_apps_);

    const fs::path appimage = root() / "Pelvantor.AppImage";
    write(appimage, "old appimage", fs::perms(0755));
    auto d = deps();
    d.update.paths.appimage = [appimage] { return std::optional<std::string>(appimage); };
    expect_failed(run(info, d), info, c.cause);
    EXPECT_EQ(read(appimage), "old appimage");
    EXPECT_FALSE(fs::exists(path_with_suffix(appimage, "update")));
    EXPECT_FALSE(fs::exists(path_with_suffix(appimage, "old")));
    fs::remove(appimage);
  }
  EXPECT_FALSE(fs::exists(started_));
}

TEST_F(UpdateInstallTest, AFolderTheUserMayNotWriteIsLeftAsItWas) {
  // Root may write anywhere mode bits allow nothing: the folder is made immutable instead.
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    auto locked = base::run_process({"chattr", "+i", apps_.string()});
    if (!locked || !locked->success()) GTEST_SKIP() << "chattr +i is not possible here";
  } else {
    fs::permissions(apps_, fs::perms(0555));
  }
  const UpdateInfo info = publish_archive();
  UpdateState& state = run(info, deps());
  if (root_user) {
    base::run_process({"chattr", "-i", apps_.string()});
  } else {
    fs::permissions(apps_, fs::perms(0755));
  }
  expect_failed(
      state, info,
      fmt::format("Im Ordner „{}“ darf keine Datei angelegt werden. Ursache: ", apps_.string()));
  EXPECT_EQ(listing(apps_), old_apps_);
}

TEST_F(UpdateInstallTest, AnExecutableThatCannotBeSwappedBringsTheLibraryBack) {
  // A folder under the backup's name: the executable cannot be moved aside.
  fs::create_directories(apps_ / "QuorvaneInternal.old/keep");
  const UpdateInfo info = publish_archive();
  UpdateState& state = run(info, deps());
  expect_failed(state, info,
                fmt::format("Die Programmdatei „{}“ kann nicht ersetzt werden. Ursache: Is a "
                            "directory. Laden Sie die neue Version bitte von {} herunter.",
                            (apps_ / "QuorvaneInternal").string(), host()));
  auto expected = old_apps_;
  expected["QuorvaneInternal.old"] = "<folder>";
  EXPECT_EQ(listing(apps_), expected);
}

TEST_F(UpdateInstallTest, ANewVersionThatDoesNotStartLeavesThePreviousFilesAndNoBackups) {
  const UpdateInfo info = publish_archive({.executable_bytes = "\x7f no program at all\n"});
  UpdateState& state = run(info, deps());
  expect_failed(state, info, "Die neue Version konnte nicht gestartet werden. Ursache: ");
  EXPECT_EQ(listing(apps_), old_apps_);
  EXPECT_EQ(mode_of(apps_ / "QuorvaneInternal"), 0755u);

  // The update is offered again, and a good package then goes in.
  const UpdateInfo good = publish_archive();
  UpdateState& again = run(good, deps());
  EXPECT_EQ(ended_, 0);
  EXPECT_EQ(read(apps_ / "libsciter-gtk.so"), "new library");
  EXPECT_EQ(take_internal_update_error(again), "");
}

TEST_F(UpdateInstallTest, AppImageKindIsMadeExecutableOnlyAfterItsCheckAndSwapped) {
  const fs::path appimage = root() / "Pelvantor.AppImage";
  write(appimage, "old appimage", fs::perms(0755));
  // A stale staged file that is a link: removed, never written through.
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_symlink(elsewhere, path_with_suffix(appimage, "update"));
  auto d = deps();
  d.update.paths.appimage = [appimage] { return std::optional<std::string>(appimage); };
  const std::string program = recording_program(started_, "appimage");
  const UpdateInfo info = publish("Pelvantor-x86_64.AppImage", program);

  UpdateState& state = run(info, d);
  EXPECT_EQ(ended_, 0);
  EXPECT_EQ(take_internal_update_error(state), "");
  EXPECT_EQ(read(appimage), program);
  EXPECT_EQ(mode_of(appimage), 0755u);
  EXPECT_EQ(read(path_with_suffix(appimage, "old")), "old appimage");
  EXPECT_FALSE(fs::exists(path_with_suffix(appimage, "update")));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(started_with(), (std::vector<std::string>{appimage.string(), replace_argument()}));
}

TEST_F(UpdateInstallTest, AnAppImageThatDoesNotStartIsPutBack) {
  const fs::path appimage = root() / "Pelvantor.AppImage";
  write(appimage, "old appimage", fs::perms(0755));
  auto d = deps();
  d.update.paths.appimage = [appimage] { return std::optional<std::string>(appimage); };
  const UpdateInfo info = publish("Pelvantor-x86_64.AppImage", "\x7f not an image\n");
  expect_failed(run(info, d), info, "Die neue Version konnte nicht gestartet werden. Ursache: ");
  EXPECT_EQ(read(appimage), "old appimage");
  EXPECT_FALSE(fs::exists(path_with_suffix(appimage, "old")));
  EXPECT_FALSE(fs::exists(path_with_suffix(appimage, "update")));
}

// A package the package manager would take: a real deb when dpkg-deb is here, else bytes that
// stand for one (the stub pkexec only keeps what it is handed).
std::string package_bytes(const fs::path& stage, std::string_view kind) {
  if (kind == "deb" && base::find_executable("dpkg-deb")) {
    fs::create_directories(stage / "DEBIAN");
    fs::create_directories(stage / "opt/dorbelcue/pelvantor");
    EXPECT_TRUE(base::write_file_atomic(stage / "DEBIAN/control",
                                        "Package: pelvantor\nVersion: 1.13\nArchitecture: all\n"
                                        "Maintainer: Pelvantor <pelvantor@localhost>\n"
                                        "Description: Pelvantor\n"));
    EXPECT_TRUE(
        base::write_file_atomic(stage / "opt/dorbelcue/pelvantor/QuorvaneInternal", "program"));
    const fs::path out = stage.string() + ".deb";
    auto built = base::run_process(
        {"dpkg-deb", "--build", "--root-owner-group", stage.string(), out.string()});
    EXPECT_TRUE(built && built->success()) << (built ? built->err : built.error().message());
    return read(out);
  }
  return fmt::format("a {} package of Pelvantor 1.13", kind);
}

TEST_F(UpdateInstallTest, PackageKindRunsThePackageManagerThroughPkexec) {
  const fs::path executable = package_dir_ / "QuorvaneInternal";
  write(executable, recording_program(started_, "package"), fs::perms(0755));
  const fs::path handed = root() / "handed";
  struct Case {
    std::string kind;
    int exit_code;
    std::string cause;  // "" for success
  } cases[] = {
      {"deb", 0, ""},
      {"rpm", 0, ""},
      {"deb", 1, "Die Paketverwaltung konnte das neue Paket nicht installieren (Exitcode 1)."},
      {"rpm", 126, "Die Abfrage des Administratorpassworts wurde abgebrochen oder abgelehnt."},
      {"deb", 127, "Die Abfrage des Administratorpassworts wurde abgebrochen oder abgelehnt."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.kind, c.exit_code));
    fs::remove(started_);
    fs::remove(handed);
    ended_ = -1;
    fakes_.add("pkexec", FakeBehaviour::runs(fmt::format("cp \"$3\" {}\nexit {}",
                                                         sh_quote(handed.string()), c.exit_code)));
    auto d = deps();
    d.update.paths.executable = [executable] { return base::Result<fs::path>(executable); };
    const fs::path dpkg = root() / "dpkg";
    if (c.kind == "deb") {
      write(dpkg, "", fs::perms(0755));
    } else {
      fs::remove(dpkg);
    }
    d.update.paths.dpkg = dpkg;
    const std::string bytes = package_bytes(root() / fmt::format("pkg-{}", n++), c.kind);
    const UpdateInfo info = publish("Pelvantor-Linux." + c.kind, bytes);

    UpdateState& state = run(info, d);
    const auto call = fakes_.calls("pkexec").back();
    ASSERT_EQ(call.size(), 3u);
    EXPECT_EQ(call[0], c.kind == "deb" ? dpkg.string() : "/usr/bin/rpm");
    EXPECT_EQ(call[1], c.kind == "deb" ? "-i" : "-U");
    EXPECT_EQ(fs::path(call[2]).filename(), "Pelvantor-Linux." + c.kind);
    EXPECT_EQ(read(handed), bytes);
    if (c.cause.empty()) {
      EXPECT_EQ(ended_, 0);
      EXPECT_EQ(started_with(),
                (std::vector<std::string>{executable.string(), replace_argument()}));
      EXPECT_TRUE(fs::is_empty(temp_));
    } else {
      expect_failed(state, info, c.cause);
    }
  }
  // pkexec ended by a signal has no exit code to name.
  {
    fakes_.add("pkexec", FakeBehaviour::runs("kill -KILL $$"));
    auto d = deps();
    d.update.paths.executable = [executable] { return base::Result<fs::path>(executable); };
    const UpdateInfo info = publish("Pelvantor-Linux.rpm", "an rpm");
    expect_failed(run(info, d), info, "Die Paketverwaltung wurde durch ein Signal beendet.");
  }
  // A package that fails its check never reaches pkexec.
  const std::size_t calls = fakes_.calls("pkexec").size();
  start("wrong-digest");
  auto d = deps();
  d.update.paths.executable = [executable] { return base::Result<fs::path>(executable); };
  const UpdateInfo info = publish("Pelvantor-Linux.rpm", "an rpm");
  expect_failed(run(info, d), info, kDamaged);
  EXPECT_EQ(fakes_.calls("pkexec").size(), calls);
}

TEST_F(UpdateInstallTest, ServiceKindHandsTheUnpackedProgramToTheHelperAndRestarts) {
  write(root() / "pelvantor.service", "[Unit]\n");
  write(program_folder_ / "QuorvaneInternal", recording_program(started_, "installed"),
        fs::perms(0755));
  const fs::path seen = root() / "seen";
  fakes_.add("pkexec",
             FakeBehaviour::runs(fmt::format(
                 "cp \"$1\" {}\nprintf '%s\\n' \"$2\" >> {}.arg\n"
                 "echo 'Aktualisiere den Dienst'\necho '{{\"error\":\"\",\"success\":true}}'",
                 sh_quote(seen.string()), sh_quote(seen.string()))));
  auto d = deps();
  d.update.paths.unit_file = root() / "pelvantor.service";
  const UpdateInfo info = publish_archive();

  for (const bool active : {false, true}) {
    SCOPED_TRACE(active);
    service_active_ = active;
    fs::remove(started_);
    ended_ = -1;
    UpdateState& state = run(info, d);
    EXPECT_EQ(ended_, 0);
    EXPECT_EQ(take_internal_update_error(state), "");
    EXPECT_EQ(read(seen), recording_program(started_, "new"));
    std::vector<std::string> expected{(program_folder_ / "QuorvaneInternal").string()};
    if (active) expected.push_back("--no-server");
    expected.push_back(replace_argument());
    EXPECT_EQ(started_with(), expected);
    EXPECT_TRUE(fs::is_empty(temp_));
  }
  EXPECT_EQ(read(seen.string() + ".arg"),
            "--internal-service-operation=update\n--internal-service-operation=update\n");
  // The user's own files are not the service's.
  EXPECT_EQ(listing(apps_), old_apps_);

  // The administrator says no: the helper's text, and nothing restarts.
  fs::remove(started_);
  fakes_.add("pkexec", FakeBehaviour::answers("", 126));
  ended_ = -1;
  UpdateState& refused = run(info, d);
  EXPECT_EQ(ended_, -1);
  const std::string error = take_internal_update_error(refused);
  EXPECT_TRUE(error.starts_with(kFailed)) << error;
  EXPECT_EQ(get_internal_update_status(refused), "");
  EXPECT_FALSE(fs::exists(started_));
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(UpdateInstallTest, AnUndecidedKindFailsAtOnce) {
  auto d = deps();
  d.update.paths.executable = [] { return base::Result<fs::path>(fs::path("/")); };
  const UpdateInfo info = publish_archive();
  expect_failed(run(info, d), info, "Der Programmordner wurde nicht gefunden.");
  EXPECT_EQ(server_->count_events("update GET", std::chrono::milliseconds(100)), 0u);
}

TEST_F(UpdateInstallTest, SwapAndRestoreOnTheirOwn) {
  const fs::path program = root() / "program";
  const fs::path staged = path_with_suffix(program, "update");
  write(program, "old");
  write(path_with_suffix(program, "old"), "older");
  write(staged, "new");
  ASSERT_TRUE(swap_in_file(program, staged, "updates.example"));
  EXPECT_EQ(read(program), "new");
  EXPECT_EQ(read(path_with_suffix(program, "old")), "old");
  EXPECT_FALSE(fs::exists(staged));
  restore_backup(program);
  EXPECT_EQ(read(program), "old");
  EXPECT_FALSE(fs::exists(path_with_suffix(program, "old")));
  // Without a backup the program is gone and only the log says so.
  restore_backup(program);
  EXPECT_FALSE(fs::exists(program));

  // The staged file is missing: the program is back, no backup stays.
  write(program, "old");
  auto swapped = swap_in_file(program, staged, "updates.example");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "Die neue Programmdatei konnte nicht eingesetzt werden. Ursache: No such file or "
            "directory");
  EXPECT_EQ(read(program), "old");
  EXPECT_FALSE(fs::exists(path_with_suffix(program, "old")));
}

}  // namespace
}  // namespace libquorvane::internal_relay
