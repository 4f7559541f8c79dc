#include "src/common/startup/startup_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "libs/base/atomic_file.h"
#include "libs/base/platform/proc_snapshot.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::common {
namespace {

namespace fs = std::filesystem;
namespace cfg = vqz_common::config;

TEST(ShiftAddressPortTest, Table) {
  const std::tuple<const char*, int32_t, const char*> cases[] = {
      {"host:21116", -2, "host:21114"},
      {"host:21116", 1, "host:21117"},
      {"host", -2, "host"},
      {"host:0", -2, "host:0"},
      {"host:abc", -2, "host:abc"},
      {"a:b:c", -2, "a:b:c"},
      {"fe80::1", -2, "fe80::1"},
      {"[fe80::1]:21116", -2, "[fe80::1]:21114"},
      {"[fe80::1]:0", -2, "[fe80::1]:0"},
      {"host:+5", -1, "host:4"},
      {"1:2:3:4:5:6:7:8:9", -2, "1:2:3:4:5:6:7:8:9"},
      {"[1:2]:7", -2, "[1:2]:5"},
      {"[fe80:::1]:21116", -2, "[fe80:::1]:21116"},
      {"[abcde::1]:21116", -2, "[abcde::1]:21116"},
      {"[::1]:21116", -2, "[::1]:21116"},
      {"[fe80::1]:21116x", -2, "[fe80::1]:21116x"},
      {"[fe80::1:]:21116", -2, "[fe80::1:]:21116"},
  };
  for (const auto& [in, offset, out] : cases) EXPECT_EQ(shift_address_port(in, offset), out) << in;
}

// The server text comes from the settings, whatever its length: a long one must not exhaust
// the stack of the thread that derives the API address from it.
TEST(ShiftAddressPortTest, LongAddressTexts) {
  std::string groups;
  for (int i = 0; i < 100000; ++i) groups += "a:";
  EXPECT_EQ(shift_address_port(groups + "b", -2), groups + "b");
  EXPECT_EQ(shift_address_port("[" + groups + "b]:21116", -2), "[" + groups + "b]:21114");
  EXPECT_EQ(shift_address_port(groups + "zz", -2), groups + "zz");
}

TEST(StartupHelpersTest, FingerprintText) {
  EXPECT_EQ(fingerprint_text({}), "");
  EXPECT_EQ(fingerprint_text({0xDE, 0xAD, 0xBE, 0xEF}), "dead beef");
  EXPECT_EQ(fingerprint_text({0x01, 0xAB, 0xCD}), "01ab cd");
  EXPECT_EQ(fingerprint_text(std::vector<uint8_t>(16, 0)).size(), 8u * 4 + 7);
}

class StartupHelpersConfigTest : public cfg::testing::ConfigFixture {};

TEST_F(StartupHelpersConfigTest, AppNameAndSettings) {
  cfg::set_app_name("Quorvane");
  EXPECT_FALSE(is_custom_app_name());
  for (const char* name : {"quorvane", "Quorvane ", "QuorvaneInternal"}) {
    cfg::set_app_name(name);
    EXPECT_TRUE(is_custom_app_name()) << name;
  }
  EXPECT_EQ(read_builtin_setting("hide-tray"), "");
  cfg::custom_client_settings().insert("disable-installation", "Y");
  cfg::custom_client_settings().insert("disable-settings", "y");
  EXPECT_TRUE(custom_client_setting_is_yes("disable-installation"));
  EXPECT_FALSE(custom_client_setting_is_yes("disable-settings"));
  EXPECT_FALSE(custom_client_setting_is_yes("absent"));
  EXPECT_EQ(rendezvous_server_or_fallback(""), "");
  EXPECT_EQ(rendezvous_server_or_fallback("rs:1"), "rs:1");
  EXPECT_EQ(bool_to_text(true), "true");
}

TEST_F(StartupHelpersConfigTest, VideoSaveDirectory) {
  test_support::TempHome home;
  cfg::set_app_name("Pelvantor");
  // The desktop user is not asked while this user's own folders serve.
  const auto not_asked = [] {
    ADD_FAILURE() << "the active user was asked";
    return std::string("root");
  };
  ASSERT_TRUE(base::write_file_atomic(home.config_dir() / "user-dirs.dirs",
                                      "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"));
  fs::create_directories(home.home() / "Filme");
  EXPECT_EQ(video_save_directory(not_asked), (home.home() / "Filme/Pelvantor").string());
  EXPECT_TRUE(fs::is_directory(home.home() / "Filme/Pelvantor"));
  cfg::default_local_settings().insert("video-save-directory", "  /data/rec  ");
  EXPECT_EQ(video_save_directory(not_asked), "/data/rec");
  cfg::default_local_settings().insert("video-save-directory", "   ");
  EXPECT_EQ(video_save_directory(not_asked), (home.home() / "Filme/Pelvantor").string());
}

// With no folders of its own (the root service's case) the process asks for the desktop user,
// once, and never takes $USER for it.
TEST_F(StartupHelpersConfigTest, VideoSaveDirectoryOfTheDesktopUser) {
  test_support::TempDir dir;
  test_support::ScopedEnv env({{"HOME", (dir.path() / "missing").string()}, {"USER", "root"}},
                              {"XDG_CONFIG_HOME"});
  cfg::set_app_name("Pelvantor");
  const auto exe = base::platform::own_executable();
  ASSERT_TRUE(exe);
  const std::string beside_program = (exe->parent_path() / "videos").string();
  int asked = 0;
  EXPECT_EQ(video_save_directory([&] {
              ++asked;
              return std::string();
            }),
            beside_program);
  EXPECT_EQ(video_save_directory([&] {
              ++asked;
              return std::string("no-such-user-of-pelvantor");
            }),
            beside_program);
  EXPECT_EQ(asked, 2);
}

TEST(SpawnSelfProcessTest, AppRunWinsWhenItExists) {
  test_support::TempDir dir;
  const fs::path marker = dir.path() / "marker";
  const fs::path app_run = dir.path() / "AppRun";
  ASSERT_TRUE(
      base::write_file_atomic(app_run, "#!/bin/sh\necho \"$#:$*\" > " + marker.string() + "\n"));
  fs::permissions(app_run, fs::perms::owner_all);
  {
    test_support::ScopedEnv env({{"APPDIR", dir.path().string()}});
    auto child = spawn_self_process({"--tray", "a b"});
    ASSERT_TRUE(child);
    waitpid(*child, nullptr, 0);
  }
  EXPECT_EQ(*base::read_file(marker), "2:--tray a b\n");
}

// An "AppRun" in the working folder is no AppImage entry: an empty "APPDIR" names no folder,
// and one that is not text is not used; the program itself is started.
TEST(SpawnSelfProcessTest, EmptyOrBrokenAppDirStartsTheProgram) {
  test_support::TempDir dir;
  const fs::path marker = dir.path() / "marker";
  const fs::path broken = dir.path() / "\xff";
  fs::create_directories(broken);
  for (const fs::path& folder : {dir.path(), broken}) {
    ASSERT_TRUE(base::write_file_atomic(folder / "AppRun",
                                        "#!/bin/sh\necho ran > " + marker.string() + "\n"));
    fs::permissions(folder / "AppRun", fs::perms::owner_all);
  }
  struct InFolder {
    fs::path before = fs::current_path();
    explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
  } in_folder(dir.path());
  for (const std::string& appdir : {std::string(), broken.string()}) {
    test_support::ScopedEnv env({{"APPDIR", appdir}});
    // The test program, started again, runs only the test that does not exist.
    auto child = spawn_self_process({"--gtest_filter=NoSuchTest.None"});
    ASSERT_TRUE(child);
    waitpid(*child, nullptr, 0);
    EXPECT_FALSE(fs::exists(marker)) << appdir;
  }
}

}  // namespace
}  // namespace libquorvane::common
