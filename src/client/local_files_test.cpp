// Local file operations of the file-transfer page, in a temporary tree: hostile new names are
// refused before anything moves, and a NUL byte never cuts a path short.

#include "src/client/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(LocalFiles, RenameRefusesHostileNamesAndMovesNothing) {
  test_support::TempDir dir;
  const fs::path source = dir.path() / "a.txt";
  touch(source);
  struct Case {
    std::string new_name;
    std::string error;
  };
  const Case cases[] = {
      {"", "new file name cannot be empty"},
      {"../x", "path traversal detected in file name"},
      {"sub/../../x", "path traversal detected in file name"},
      {"..", "path traversal detected in file name"},
      {"/etc/x", "absolute path detected in file name"},
      {"a\0b"s, "file name contains null bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_name);
    EXPECT_EQ(rename_local_file(source.string(), c.new_name), c.error);
    EXPECT_TRUE(fs::exists(source));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LocalFiles, RenameStaysInTheSourceFolder) {
  test_support::TempDir dir;
  fs::create_directory(dir.path() / "sub");
  const fs::path source = dir.path() / "sub" / "a.txt";
  touch(source);
  // Bytes that are not UTF-8 are an ordinary name on this side.
  const std::string odd = "\xff\xfe-b.txt";
  EXPECT_EQ(rename_local_file(source.string(), odd), std::nullopt);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / odd));

  const std::string missing = (dir.path() / "none").string();
  EXPECT_EQ(rename_local_file(missing, "b"), missing + " not exists");
  // A NUL in the source would rename a different file: refused.
  EXPECT_EQ(rename_local_file((dir.path() / "sub").string() + "\0/x"s, "b"),
            "path contains null bytes");
  EXPECT_TRUE(fs::exists(dir.path() / "sub"));
}

TEST(LocalFiles, CreateDirMakesParentsUnderTheUmask) {
  test_support::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  const mode_t old = ::umask(027);
  auto error = create_local_dir(deep.string());
  ::umask(old);
  EXPECT_EQ(error, std::nullopt);
  ASSERT_TRUE(fs::is_directory(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Once more: the folder is there already.
  EXPECT_EQ(create_local_dir(deep.string()), std::nullopt);

  touch(dir.path() / "file");
  EXPECT_NE(create_local_dir((dir.path() / "file" / "x").string()), std::nullopt);
  EXPECT_EQ(create_local_dir(""), "directory path cannot be empty");
  EXPECT_EQ(create_local_dir((dir.path() / "x").string() + "\0y"s),
            "directory path contains null bytes");
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST(LocalFiles, RemoveTakesOneFileOnly) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "f";
  touch(file);
  fs::create_directory(dir.path() / "d");
  // "d\0" would be "d" to the system: refused before it gets there.
  EXPECT_EQ(remove_local_file((dir.path() / "f").string() + "\0"s),
            "file path contains null bytes");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(remove_local_file(""), "file path cannot be empty");
  EXPECT_NE(remove_local_file((dir.path() / "d").string()), std::nullopt);
  EXPECT_TRUE(fs::exists(dir.path() / "d"));
  EXPECT_NE(remove_local_file((dir.path() / "missing").string()), std::nullopt);
  EXPECT_EQ(remove_local_file(file.string()), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace libquorvane::client
