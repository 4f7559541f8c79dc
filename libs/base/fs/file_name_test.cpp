#include "libs/base/fs/file_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proto/message.pb.h"

namespace base::fs {
namespace {

using namespace std::string_literals;

constexpr int32_t kFile = 4;

struct Entry {
  int32_t entry_type = kFile;
  std::string name;
};

std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(ValidateFileName, RefusesNulTraversalAndAbsolutePaths) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"", "ok"},
      {"report.txt", "ok"},
      {"sub/dir/report.txt", "ok"},
      {"a/.../b", "ok"},
      {"..\\up", "ok"},  // a backslash is an ordinary byte here
      {"..", "path traversal detected in file name"},
      {"../etc/passwd", "path traversal detected in file name"},
      {"a/../../b", "path traversal detected in file name"},
      {"a/..", "path traversal detected in file name"},
      {"/..", "path traversal detected in file name"},
      {"/etc/passwd", "absolute path detected in file name"},
      {"/", "absolute path detected in file name"},
      {"a\0b"s, "file name contains null bytes"},
      {"../\0"s, "file name contains null bytes"},  // NUL is looked for first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_file_name(c.name)), c.expected) << c.name;
  }
}

TEST(RemoteListingNames, AcceptsRelativePathsOfAJobButNoEscape) {
  const struct {
    int32_t type;
    std::string name;
    bool from_linux;
    bool from_windows;
  } cases[] = {
      {kFile, "report.txt", true, true},
      // A folder download lists its files relative to the job's root.
      {kFile, "sub/report.txt", true, true},
      {kFile, "sub/deeper/report.txt", true, true},
      {kFile, "", false, false},
      {kFile, ".", false, false},
      {kFile, "..", false, false},
      {kFile, "../report.txt", false, false},
      {kFile, "sub/../../report.txt", false, false},
      {kFile, "sub/./report.txt", false, false},
      {kFile, "/etc/passwd", false, false},
      {kFile, "sub/", false, false},
      {kFile, "sub//report.txt", false, false},
      {kFile, "a\0b"s, false, false},
      {kFile, "a\\b", true, false},
      {kFile, "..\\..\\x", true, false},
      {kFile, "C:", true, false},
      {kFile, "C:report.txt", true, false},
      {kDriveEntryType, "C:", true, true},
      {kDriveEntryType, "c:", true, true},
      {kDriveEntryType, "C:\\", true, false},
      {kDriveEntryType, "1:", true, true},  // not a drive letter: an ordinary name
  };
  for (const auto& c : cases) {
    const bool is_drive = c.type == kDriveEntryType;
    EXPECT_EQ(is_acceptable_listing_name(c.name, is_drive, false), c.from_linux) << c.name;
    EXPECT_EQ(is_acceptable_listing_name(c.name, is_drive, true), c.from_windows) << c.name;
  }
}

TEST(RemoteListingNames, ErrorNamesTheFirstRefusedEntry) {
  std::vector<Entry> entries = {{kFile, "ok.txt"}, {kFile, "sub/../../x"}, {kFile, ".."}};
  EXPECT_EQ(error_of(check_remote_listing_names(entries, false)),
            "invalid file name in remote directory listing: sub/../../x");
  entries = {{kFile, "a"}, {kFile, ""}};
  EXPECT_EQ(error_of(check_remote_listing_names(entries, true)),
            "invalid file name in remote directory listing: ");
  entries = {{kDriveEntryType, "D:"}, {kFile, "dir/file"}};
  EXPECT_TRUE(check_remote_listing_names(entries, true));
  EXPECT_TRUE(check_remote_listing_names(std::vector<Entry>{}, false));
}

TEST(RemoteListingNames, ChecksTheEntriesOfAReceivedDirectory) {
  vqz::FileDirectory dir;
  dir.entries.resize(2);
  dir.entries[0].entry_type = vqz::FileType::DirDrive;
  dir.entries[0].name = "C:";
  dir.entries[1].entry_type = vqz::FileType::File;
  dir.entries[1].name = "docs/report.txt";
  EXPECT_TRUE(check_remote_listing_names(dir.entries, true));
  dir.entries[0].entry_type = vqz::FileType::File;
  EXPECT_EQ(error_of(check_remote_listing_names(dir.entries, true)),
            "invalid file name in remote directory listing: C:");
  EXPECT_TRUE(check_remote_listing_names(dir.entries, false));
}

TEST(DownloadFileName, TakesTheLastComponentAndChecksIt) {
  const struct {
    std::string path;
    bool windows;
    std::string name;
    std::string expected;
  } cases[] = {
      {"dir/sub/", false, "sub", "ok"},
      {"dir/file.txt", false, "file.txt", "ok"},
      {"file.txt", false, "file.txt", "ok"},
      {"dir/..", false, "..", "path traversal detected in file name"},
      {"dir/.", false, ".", "invalid download file name: ."},
      {"///", false, "", "invalid download file name: "},
      {"", false, "", "invalid download file name: "},
      {"dir/a\0b"s, false, "a\0b"s, "file name contains null bytes"},
      {"dir\\file.txt", true, "file.txt", "ok"},
      {"C:\\Users\\me\\", true, "me", "ok"},
      {"dir\\..", true, "..", "path traversal detected in file name"},
      {"dir\\file.txt", false, "dir\\file.txt", "ok"},
      {"dir\\", false, "dir\\", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_name(c.path, c.windows), c.name) << c.path;
    EXPECT_EQ(error_of(check_download_file_name(c.path, c.windows)), c.expected) << c.path;
  }
}

TEST(DownloadFileName, OnlyTheExactPlatformTextCountsAsWindows) {
  EXPECT_TRUE(is_windows_platform("Windows"));
  EXPECT_FALSE(is_windows_platform("windows"));
  EXPECT_FALSE(is_windows_platform("Linux"));
}

// A temporary folder with the fixture tree the path checks walk.
class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/file-name-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    std::filesystem::create_directories(base_ + "/dir/sub");
    std::ofstream(base_ + "/file") << "x";
    std::ofstream(base_ + "/dir/sub/existing") << "x";
    std::filesystem::create_symlink("/etc", base_ + "/out");
    std::filesystem::create_directory_symlink(base_ + "/dir", base_ + "/in");
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  std::string base_;
};

TEST_F(PathChecks, WalksEveryExistingComponentWithoutFollowingLinks) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"", "ok"},
      {"a/b/c.txt", "ok"},
      {"dir/sub/existing", "ok"},  // overwriting is decided elsewhere
      {"./a", "ok"},
      {"a/./b", "ok"},
      {"dir//sub/", "ok"},
      // A link is refused wherever it points, inside the folder too, and as the target itself.
      {"out/passwd", "symlink path component is not allowed"},
      {"in/sub", "symlink path component is not allowed"},
      {"out", "symlink path component is not allowed"},
      {"a/../b", "invalid file name component"},
      {"/abs", "invalid file name component"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(check_path_components(base_, c.name)), c.expected) << c.name;
  }
  // A regular file used as a folder: the system's own reason, with the path it failed on.
  EXPECT_EQ(error_of(check_path_components(base_, "file/x")),
            "failed to validate path component '" + base_ + "/file/x': Not a directory");
}

TEST_F(PathChecks, JoinValidatesThenWalksThenJoins) {
  EXPECT_EQ(join_checked_name(base_, "a/b/c.txt").value(), base_ + "/a/b/c.txt");
  EXPECT_EQ(join_checked_name(base_, "").value(), base_);
  EXPECT_EQ(join_checked_name(base_, "/../x").error().message(),
            "path traversal detected in file name");
  EXPECT_EQ(join_checked_name(base_, "/etc/x").error().message(),
            "absolute path detected in file name");
  EXPECT_EQ(join_checked_name(base_, "out/x").error().message(),
            "symlink path component is not allowed");
}

TEST_F(PathChecks, DownloadDestinations) {
  const auto error = [](const Result<std::string>& r) { return r ? "ok" : r.error().message(); };
  EXPECT_EQ(error(check_download_destination("/", "x")), "download destination has no parent");
  EXPECT_EQ(error(check_download_destination("", "x")), "download destination has no parent");
  EXPECT_EQ(error(check_download_destination(base_ + "/..", "x")), "invalid download destination");
  EXPECT_EQ(error(check_download_destination(base_ + "/\xff\xfe", "x")),
            "invalid download destination");
  EXPECT_EQ(error(check_download_destination(base_ + "/out", "x")),
            "symlink path component is not allowed");
  EXPECT_EQ(error(check_download_destination(base_ + "/dir", "../x")),
            "path traversal detected in file name");
  EXPECT_EQ(error(check_download_destination(base_ + "/dir", "sub/../../x")),
            "path traversal detected in file name");
  // A single relative name has the empty path as its parent.
  EXPECT_EQ(error(check_download_destination("relative-name-that-does-not-exist", "")), "ok");
  EXPECT_EQ(check_download_destination(base_ + "/new", "").value(), base_ + "/new");
  EXPECT_EQ(check_download_destination(base_ + "/dir", "sub/f.txt").value(),
            base_ + "/dir/sub/f.txt");
  // A planted link named like the staging file or the resume record of the target.
  std::filesystem::create_symlink("/etc/passwd", base_ + "/dir/sub/f.txt.download");
  EXPECT_EQ(error(check_download_destination(base_ + "/dir", "sub/f.txt")),
            "symlink path component is not allowed");
  std::filesystem::remove(base_ + "/dir/sub/f.txt.download");
  std::filesystem::create_symlink("/etc/passwd", base_ + "/dir/sub/f.txt.digest");
  EXPECT_EQ(error(check_download_destination(base_ + "/dir", "sub/f.txt")),
            "symlink path component is not allowed");
}

}  // namespace
}  // namespace base::fs
