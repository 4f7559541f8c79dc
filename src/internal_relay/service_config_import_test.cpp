#include "src/internal_relay/service_config_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log.h"

namespace libquorvane::internal_relay {
namespace {

namespace cfg = vqz_common::config;

using ServiceConfigImportTest = cfg::testing::ConfigFixture;

TEST_F(ServiceConfigImportTest, CopiesTheStagedFilesForTheServiceOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the staged files must be root's";
  test_support::TempDir staging;
  auto folder = staging.path() / "service-config";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Quorvane.toml") << "salt = 'imported'\n";
  write("2", "serial = 9\n");
  ASSERT_TRUE(import_service_config({"--server"}, folder));
  EXPECT_TRUE(std::filesystem::exists(folder));  // other roles leave it alone
  ASSERT_TRUE(import_service_config({"--service"}, folder));
  EXPECT_EQ(read(""), "salt = 'imported'\n");
  EXPECT_EQ(read("2"), "serial = 9\n");  // not staged: left as it was
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Root's configuration folder holds its keys and passwords: when the import is the first to make
// it, nobody else may list it, whatever the service's umask.
TEST_F(ServiceConfigImportTest, MakesAMissingConfigurationFolderPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "the staged files must be root's";
  test_support::TempDir staging;
  auto folder = staging.path() / "service-config";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Quorvane.toml") << "salt = 'imported'\n";
  const auto target_dir = cfg::config_path("").parent_path();
  ASSERT_FALSE(std::filesystem::exists(target_dir));
  const mode_t old_umask = ::umask(022);
  auto imported = import_service_config({"--service"}, folder);
  ::umask(old_umask);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(read(""), "salt = 'imported'\n");
  struct stat st {};
  ASSERT_EQ(::stat(target_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Root takes the staged files over only when no other user could have put them there.
TEST_F(ServiceConfigImportTest, TakesOnlyWhatRootAloneCouldPutThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& file)>
        spoil;
    const char* error;
  } cases[] = {
      {"folder writable by others", [](auto& folder, auto&) { ::chmod(folder.c_str(), 0777); },
       "can be changed by other users"},
      {"folder of another user",
       [](auto& folder, auto&) { (void)::chown(folder.c_str(), kNobody, 0); },
       "is not owned by root"},
      {"file of another user", [](auto&, auto& file) { (void)::chown(file.c_str(), kNobody, 0); },
       "is not owned by root"},
      {"file writable by the group", [](auto&, auto& file) { ::chmod(file.c_str(), 0664); },
       "can be changed by other users"},
      {"planted link",
       [](auto& folder, auto& file) {
         std::filesystem::remove(file);
         std::ofstream(folder / "elsewhere") << "salt = 'planted'\n";
         std::filesystem::create_symlink(folder / "elsewhere", file);
       },
       "is a symbolic link"},
      {"folder is a link",
       [](auto& folder, auto&) {
         auto real = folder.string() + ".real";
         std::filesystem::rename(folder, real);
         std::filesystem::create_directory_symlink(real, folder);
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir staging;
    auto folder = staging.path() / "service-config";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    auto file = folder / "Quorvane.toml";
    std::ofstream(file) << "salt = 'staged'\n";
    ::chmod(file.c_str(), 0644);
    write("", "salt = 'own'\n");
    c.spoil(folder, file);
    auto imported = import_service_config({"--service"}, folder);
    ASSERT_FALSE(imported);
    EXPECT_NE(imported.error().message().find(c.error), std::string::npos)
        << imported.error().message();
    EXPECT_EQ(read(""), "salt = 'own'\n");
    EXPECT_TRUE(std::filesystem::exists(folder));
  }
}

// Another process of the program that is changing root's configuration holds the folder's lock
// from its read to its rename; an import written in between would be overwritten by that store
// (and its staged folder is gone by then). The import waits for the lock like every writer.
TEST_F(ServiceConfigImportTest, WaitsForAWriterHoldingTheConfigurationFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the staged files must be root's";
  test_support::TempDir staging;
  auto folder = staging.path() / "service-config";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "Quorvane.toml") << "salt = 'imported'\n";
  write("", "salt = 'own'\n");
  const auto lock_path = cfg::config_dir() / (cfg::app_name() + ".lock");
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(held);  // the lock is the other writer's, not this process's
    ::_exit(import_service_config({"--service"}, folder) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  // Until the import has either ended or sits in the lock's wait.
  const std::string syscall_file = "/proc/" + std::to_string(child) + "/syscall";
  const std::string in_flock = std::to_string(SYS_flock) + " ";
  bool waiting = false;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    std::string now;
    std::getline(std::ifstream(syscall_file), now);
    if (now.starts_with(in_flock)) {
      waiting = true;
      break;
    }
    ::usleep(1000);
  }
  EXPECT_TRUE(waiting) << "the import ended while another writer held the folder";
  EXPECT_EQ(read(""), "salt = 'own'\n");
  ::close(held);
  if (waiting) {
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(""), "salt = 'imported'\n");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// The start-up's step: silent for other roles and without a staged folder; a failure is one
// error record of this module for the service's log.
TEST_F(ServiceConfigImportTest, StartUpStepGivesTheRecordOfAFailure) {
  test_support::TempDir staging;
  auto folder = staging.path() / "service-config";
  EXPECT_FALSE(import_service_config_at_start({"--service"}, folder));
  std::ofstream(folder) << "not a folder\n";
  EXPECT_FALSE(import_service_config_at_start({"--server"}, folder));
  auto record = import_service_config_at_start({"--service"}, folder);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, vqz_common::log::Level::kError);
  EXPECT_EQ(record->target, "libquorvane::internal_relay");
  EXPECT_EQ(record->message, "Failed to import the internal service configuration: " +
                                 folder.string() + ": Not a directory");
  EXPECT_TRUE(std::filesystem::is_regular_file(folder));
}

}  // namespace
}  // namespace libquorvane::internal_relay
