// The file operations a peer asks for outside a transfer job, in a temporary tree: the empty-folder
// search, a rename without a parent folder, and folder removal that never goes through a link.

#include "libs/base/fs/local_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;

class LocalOpsTest : public ::testing::Test {
 protected:
  LocalOpsTest() {
    std::string pattern = (stdfs::temp_directory_path() / "local-ops-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~LocalOpsTest() override { stdfs::remove_all(root_); }
  std::string at(const std::string& name) const { return root_ + "/" + name; }
  void touch(const std::string& name) {
    stdfs::create_directories(stdfs::path(at(name)).parent_path());
    std::ofstream(at(name)) << "x";
  }
  std::vector<std::string> empty_dirs(const std::string& name) {
    auto found = get_empty_dirs_recursive(at(name), false);
    EXPECT_TRUE(found.has_value());
    std::vector<std::string> paths;
    if (found) {
      for (const auto& dir : *found) paths.push_back(dir.path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  std::string root_;
};

TEST_F(LocalOpsTest, EmptyFolderSearch) {
  stdfs::create_directories(at("alone"));
  EXPECT_EQ(empty_dirs("alone"), std::vector<std::string>{at("alone")});

  touch("mixed/file");
  stdfs::create_directories(at("mixed/empty"));
  stdfs::create_directories(at("mixed/deep/er"));
  stdfs::create_directories(at("target/inside"));
  stdfs::create_directory_symlink(at("target"), at("mixed/link"));
  // Only the empty sub-folders; the folder itself holds entries and the link is not entered.
  EXPECT_EQ(empty_dirs("mixed"),
            (std::vector<std::string>{at("mixed/deep/er"), at("mixed/empty")}));

  // A folder holding only hidden entries is empty unless they are asked for.
  touch("hid/.h");
  EXPECT_EQ(empty_dirs("hid"), std::vector<std::string>{at("hid")});
  EXPECT_TRUE(get_empty_dirs_recursive(at("hid"), true)->empty());

  EXPECT_TRUE(empty_dirs("mixed/file").empty());
  auto missing = get_empty_dirs_recursive(at("missing"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Not exists");
}

// A chain of 1,500 nested folders is searched on a thread with a small stack: the one empty
// folder at its end is found, in order with a sibling's, and nothing overflows.
TEST_F(LocalOpsTest, ADeepTreeIsSearchedOnASmallStack) {
  int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::string deepest = root_;
  for (int i = 0; i < 1500; ++i) {
    ASSERT_EQ(::mkdirat(dir, "d", 0700), 0) << i;
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
    deepest += "/d";
  }
  ::close(dir);
  stdfs::create_directories(at("e"));
  struct Search {
    std::string root;
    Result<std::vector<vqz::FileDirectory>> found = std::unexpected(base::Error("not run"));
  } search{root_};
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* s = static_cast<Search*>(arg);
                  s->found = get_empty_dirs_recursive(s->root, false);
                  return nullptr;
                },
                &search),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
  const auto& found = search.found;
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  std::vector<std::string> paths = {(*found)[0].path, (*found)[1].path};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths[0], deepest);
  EXPECT_EQ(paths[1], at("e"));
}

TEST_F(LocalOpsTest, RenameNeedsAParentAndRemoveDirNoLink) {
  touch("x");
  const auto old = stdfs::current_path();
  stdfs::current_path(root_);
  auto renamed = fs_rename("x", "y");
  stdfs::current_path(old);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message(), "Parent directoy of x not exists");
  EXPECT_TRUE(stdfs::exists(at("x")));

  touch("kept/file");
  stdfs::create_directory_symlink(at("kept"), at("link"));
  for (const bool recursive : {false, true}) {
    EXPECT_FALSE(fs_remove_dir(at("link"), recursive).has_value());
  }
  EXPECT_TRUE(stdfs::exists(at("kept/file")));
  EXPECT_TRUE(fs_remove_dir(at("kept"), true).has_value());
  EXPECT_FALSE(stdfs::exists(at("kept")));

  EXPECT_EQ(file_count_refusal(10, 10), std::nullopt);
  EXPECT_EQ(file_count_refusal(11, 10),
            "file transfer rejected: too many files (11 files exceeds limit of 10). Adjust "
            "'file-transfer-max-files' option to increase limit.");
}

}  // namespace
}  // namespace base::fs
