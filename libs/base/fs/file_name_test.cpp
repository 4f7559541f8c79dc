#include "libs/base/fs/file_name.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base::fs
