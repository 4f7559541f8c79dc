// ctest-label: e2e
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/e2e/cli_support.h"
#include "tests/support/namespace_runner.h"

namespace cli_e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSourceConfig =
    "enc_id = 'some-enc-id'\npassword = ''\nsalt = ''\n"
    "key_pair = [[1, 2, 3], [4, 5]]\nkey_confirmed = true\n";
constexpr const char* kSourceConfig2 = "rendezvous_server = 'rs.example:21116'\nserial = 7\n";

// Seconds since the epoch: long before any build of the program.
void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string read(const fs::path& p) {
  auto t = base::read_file(p);
  return t ? *t : std::string("<missing>");
}

class ImportTest : public ::testing::Test {
 protected:
  fs::path own(const char* suffix) const {
    return home_.config_dir() / "quorvaneinternal" /
           (std::string("QuorvaneInternal") + suffix + ".toml");
  }
  void write_source(const char* name, const char* text, time_t mtime) {
    ASSERT_TRUE(base::write_file_atomic(src_.path() / name, text));
    set_mtime(src_.path() / name, mtime);
  }
  RunResult import(const std::string& path, std::optional<std::string> cwd = std::nullopt) {
    return run_program(kProgram, {"--import-config", path}, home_.env(), cwd);
  }
  test_support::TempHome home_;
  test_support::TempDir src_;
};

TEST_F(ImportTest, ARelativePathImportsBothFilesWhenTheyAreOlderThanTheProgram) {
  write_source("a.toml", kSourceConfig, 1600000000);
  write_source("a2.toml", kSourceConfig2, 1600000000);
  RunResult r = import("a.toml", src_.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(read(own("")), ::testing::HasSubstr("some-enc-id"));
  EXPECT_THAT(read(own("2")), ::testing::HasSubstr("rs.example:21116"));
  std::string logs = all_logs(home_.home());
  EXPECT_THAT(logs,
              ::testing::HasSubstr("import config from \"" + (src_.path() / "a.toml").string()));
  EXPECT_THAT(logs, ::testing::HasSubstr("config written"));
  EXPECT_THAT(logs, ::testing::HasSubstr("config2 written"));
}

TEST_F(ImportTest, NewerThanTheProgramOrOlderThanTheOwnFileIsNotCopied) {
  const time_t future = time(nullptr) + 3600;
  write_source("a.toml", kSourceConfig, future);
  write_source("a2.toml", kSourceConfig2, future);
  import((src_.path() / "a.toml").string());
  // The main file is newer than the program; its companion still comes over.
  EXPECT_EQ(read(own("")), "<missing>");
  EXPECT_THAT(read(own("2")), ::testing::HasSubstr("rs.example:21116"));
  // Now both own files are newer than older sources.
  write_source("b.toml", kSourceConfig, 1600000000);
  write_source("b2.toml", "serial = 9\n", 1600000000);
  import((src_.path() / "b.toml").string());
  EXPECT_THAT(read(own("2")), ::testing::HasSubstr("rs.example:21116"));
}

TEST_F(ImportTest, AnEmptySourceStopsTheImport) {
  write_source("a.toml", "id = '123456789'\n", 1600000000);
  write_source("a2.toml", kSourceConfig2, 1600000000);
  import((src_.path() / "a.toml").string());
  EXPECT_EQ(read(own("")), "<missing>");
  EXPECT_EQ(read(own("2")), "<missing>");
  EXPECT_THAT(all_logs(home_.home()), ::testing::HasSubstr("Empty source config, skipped"));
}

TEST_F(ImportTest, ABrokenCompanionNeverReplacesTheStoredSecondFile) {
  ASSERT_TRUE(base::write_file_atomic(own("2"), kSourceConfig2));
  set_mtime(own("2"), 1500000000);
  write_source("a.toml", kSourceConfig, 1600000000);
  write_source("a2.toml", "serial = [broken\n", 1600000000);
  import((src_.path() / "a.toml").string());
  EXPECT_EQ(read(own("2")), kSourceConfig2);
  // The broken source stays where it is, untouched.
  EXPECT_EQ(read(src_.path() / "a2.toml"), "serial = [broken\n");
  // A path without ".toml" names itself as its companion: the Config file is not a Config2.
  write_source("plain", kSourceConfig, 1600000000);
  import((src_.path() / "plain").string());
  EXPECT_EQ(read(own("2")), kSourceConfig2);
}

// The root service takes over the configuration the installer staged under /opt, then runs
// until SIGINT. In a pid namespace of its own (its clearing of stray servers sees only its own
// tree) and without the login manager (no session: no server is started).
TEST(ServiceConfigTest, ServiceImportsTheStagedFilesBeforeItsBodyRuns) {
  SKIP_WITHOUT_NAMESPACES(kProgramNamespaces | test_support::kPidNamespace);
  test_support::TempHome home;
  test_support::NamespaceSetup setup = program_namespaces(test_support::kPidNamespace);
  setup.tmpfs("/opt").tmpfs("/run/systemd").tmpfs("/run/dbus");
  const std::string script =
      "mkdir -p /opt/pelvantor/service-config && "
      "printf \"serial = 5\\n\" > /opt/pelvantor/service-config/QuorvaneInternal2.toml && "
      "{ \"$0\" --service & pid=$!; "
      "for i in $(seq 100); do test -e /opt/pelvantor/service-config || break; sleep 0.1; done; "
      "test -e /opt/pelvantor/service-config && echo left || echo removed; "
      // SIGINT until it ends: one that comes before its handler is installed is ignored.
      "for i in $(seq 100); do kill -INT $pid 2>/dev/null || break; sleep 0.2; done; "
      "wait $pid; echo \"status=$?\"; }";
  base::ProcessOptions options;
  options.env = home.env();
  options.env["TMPDIR"] = "/tmp";
  options.timeout = std::chrono::seconds(60);
  auto out =
      test_support::run_in_namespaces(setup, {"sh", "-c", script, kProgram.string()}, options);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "removed\nstatus=0\n") << out->err;
  EXPECT_EQ(read(home.config_dir() / "quorvaneinternal/QuorvaneInternal2.toml"), "serial = 5\n");
  EXPECT_THAT(all_logs(home.home()), ::testing::HasSubstr("Exit"));
}

}  // namespace
}  // namespace cli_e2e
