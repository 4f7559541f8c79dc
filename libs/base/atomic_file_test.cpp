/*
 * Runs the file functions on real files in temporary folders, checking modes, replacement, error
 * kinds and what a reader finds after a writer is killed. The last test forks a child that
 * rewrites one file without pause, and the parent kills it and then reads the file.
 */
#include "libs/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace base {
namespace {

TEST(AtomicFile, WritesOwnerOnlyAndReplaces) {
  test_support::TempDir dir;
  auto path = dir.path() / "sub" / "file.toml";
  ASSERT_TRUE(write_file_atomic(path, "first"));
  ASSERT_TRUE(write_file_atomic(path, "second"));
  EXPECT_EQ(*read_file(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path.parent_path()))
    ++entries;
  // The target alone; a temporary file left by either write would make it two or more.
  EXPECT_EQ(entries, 1);
}

// Gives 0 when stat fails, so a missing folder fails the comparison with 0700. The mask keeps the
// set-id and sticky bits, so a stray one would show as well.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every folder made for a file is the owner's alone, whatever the umask; a folder that was there
// keeps its mode.
TEST(AtomicFile, FoldersMadeForAFileAreOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    // A new folder for each umask, set to 0755, a mode the code under test never gives, so the
    // last check of the round shows that it was left alone.
    test_support::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto path = dir.path() / "a" / "b" / "file.toml";
    {
      test_support::ScopedUmask umask(mask);
      ASSERT_TRUE(write_file_atomic(path, "x"));
      ASSERT_TRUE(create_private_directories(dir.path() / "c" / "d"));
      // "c" exists by now, so nothing is left to make and the call must still succeed.
      ASSERT_TRUE(create_private_directories(dir.path() / "c"));
    }
    for (const char* folder : {"a", "a/b", "c", "c/d"})
      EXPECT_EQ(mode_of(dir.path() / folder), 0700u) << folder;
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);
  }
  test_support::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "file", "x"));
  // stat fails on "file/sub", so the walk goes up to "file", which exists but is no folder, and
  // the error has to name that path.
  auto through_a_file = create_private_directories(dir.path() / "file" / "sub");
  ASSERT_FALSE(through_a_file);
  EXPECT_NE(through_a_file.error().message().find((dir.path() / "file").string()),
            std::string::npos)
      << through_a_file.error().message();
}

TEST(AtomicFile, MissingFileIsNotFound) {
  test_support::TempDir dir;
  auto r = read_file(dir.path() / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound);
}

TEST(AtomicFile, WriteIntoUnwritableFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  test_support::TempDir dir;
  // Without the write bit the folder can still be entered, but no temporary file can be created in
  // it.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_FALSE(write_file_atomic(dir.path() / "x", "data"));
}

// A writer killed at any moment leaves the old or the new contents, never a torn file.
TEST(AtomicFile, KilledWriterNeverTearsTheFile) {
  test_support::TempDir dir;
  auto path = dir.path() / "record";
  // Both contents have the same length and differ in every byte, so a mixture of the two equals
  // neither.
  std::string old_contents(100000, 'a');
  std::string new_contents(100000, 'b');
  ASSERT_TRUE(write_file_atomic(path, old_contents));
  // The wait grows from 2 to 11.5 milliseconds over the rounds, so the kill lands at different
  // points of a write.
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this loop, so it cannot go on to run the rest of the tests.
    if (pid == 0) {
      for (;;) {
        (void)write_file_atomic(path, new_contents);
        (void)write_file_atomic(path, old_contents);
      }
    }
    ::usleep(2000 + round * 500);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been waited for, so nothing writes to the file during this read.
    auto now = read_file(path);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == old_contents || *now == new_contents);
  }
}

}  // namespace
}  // namespace base
