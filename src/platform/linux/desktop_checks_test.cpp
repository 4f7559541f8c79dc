// ctest-label: integration
#include "src/platform/linux/desktop_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "libs/base/platform/linux/command_runner.h"
#include "libs/base/process.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_test_support.h"
#include "src/platform/linux/wallpaper_test_support.h"
#include "tests/support/fake_commands.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using vqz_common::log::LogCapture;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A settings store in memory: each key may refuse reads or writes.
class MemoryWallpaper final : public WallpaperSettings {
 public:
  std::map<std::string, std::string> values{{"light", "file:///a.png"}};
  bool refuse_read = false, refuse_write = false;
  std::vector<std::string> writes;

  base::Result<std::string> wallpaper() override {
    if (refuse_read) return base::make_error("no settings");
    return values["light"];
  }
  base::Result<void> set_wallpaper(const std::string& uri) override { return write("light", uri); }
  base::Result<std::optional<std::string>> dark_wallpaper() override {
    if (!values.contains("dark")) return std::optional<std::string>();
    return std::optional(values["dark"]);
  }
  base::Result<void> set_dark_wallpaper(const std::string& uri) override {
    return write("dark", uri);
  }

 private:
  base::Result<void> write(const std::string& key, const std::string& uri) {
    writes.push_back(key + "=" + uri);
    if (refuse_write) return base::make_error("read-only settings");
    values[key] = uri;
    return {};
  }
};

TEST(DesktopChecksTest, TheDesktopsWhoseWallpaperCanGo) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"ubuntu:GNOME", true}, {"GNOME", true},      {"XFCE", true},
      {"Pantheon", true},     {"Unity", true},      {"XFCE4", false},
      {"KDE", false},         {"gnome", false},     {"", false},
      {std::nullopt, false},  {"GNOME\xff", false},  // not UTF-8: empty
  };
  MemoryWallpaper settings;
  for (const auto& [desktop, qualifies] : cases) {
    SCOPED_TRACE(desktop.value_or("(unset)"));
    EXPECT_EQ(support_remove_wallpaper(desktop, settings), qualifies);
  }
  settings.refuse_read = true;
  EXPECT_FALSE(support_remove_wallpaper("GNOME", settings));
}

TEST(DesktopChecksTest, ARemovedWallpaperComesBackWithItsDarkVariant) {
  MemoryWallpaper settings;
  settings.values["dark"] = "file:///d.png";
  {
    auto saved = remove_wallpaper(settings);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ((*saved)->wallpaper(), "file:///a.png");
    EXPECT_EQ((*saved)->dark_wallpaper(), "file:///d.png");
    EXPECT_EQ(settings.values, (std::map<std::string, std::string>{{"dark", ""}, {"light", ""}}));
  }
  EXPECT_EQ(settings.values, (std::map<std::string, std::string>{{"dark", "file:///d.png"},
                                                                 {"light", "file:///a.png"}}));
  // Without a dark variant none is written.
  settings.values.erase("dark");
  settings.writes.clear();
  remove_wallpaper(settings).value().reset();
  EXPECT_EQ(settings.writes, (std::vector<std::string>{"light=", "light=file:///a.png"}));
}

TEST(DesktopChecksTest, FailuresChangeNothingAndAreLoggedAtDebugLevel) {
  auto& log = LogCapture::get();
  MemoryWallpaper settings;
  settings.refuse_read = true;
  EXPECT_FALSE(remove_wallpaper(settings));
  EXPECT_TRUE(settings.writes.empty());

  // A holder that cannot remove holds nothing, and tries again at the next logon.
  WallpaperHolder holder(settings);
  log.take();
  holder.remove();
  EXPECT_FALSE(holder.holds());
  auto lines = log.take_with_levels();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("debug no settings, src/platform/linux/")) << lines[0];

  // A refused restore is logged for each picture.
  settings.refuse_read = false;
  settings.values["dark"] = "file:///d.png";
  auto saved = std::make_unique<SavedWallpaper>(settings, "file:///a.png", "file:///d.png");
  settings.refuse_write = true;
  saved.reset();
  lines = log.take_with_levels();
  EXPECT_EQ(LogCapture::count(lines, "debug read-only settings, src/platform/linux/"), 2u);
}

TEST(DesktopChecksTest, TheHolderRemovesOnceAndRestoresWhenCleared) {
  MemoryWallpaper settings;
  WallpaperHolder holder(settings);
  holder.clear();  // nothing held: nothing written
  EXPECT_TRUE(settings.writes.empty());
  holder.remove();
  settings.values["light"] = "file:///changed-meanwhile.png";
  holder.remove();  // a second session's logon keeps the first one's record
  EXPECT_TRUE(holder.holds());
  holder.clear();
  EXPECT_FALSE(holder.holds());
  EXPECT_EQ(settings.values["light"], "file:///a.png");
  EXPECT_EQ(settings.writes, (std::vector<std::string>{"light=", "light=file:///a.png"}));
}

// The real settings store through GSettings' keyfile backend (set up before the first read).
class GsettingsWallpaperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = KeyfileBackground::start();
    ASSERT_TRUE(started) << started.error().message();
    background_ = started->release();
  }
  static void TearDownTestSuite() { delete background_; }
  static std::string keyfile() { return background_->keyfile(); }
  static inline KeyfileBackground* background_ = nullptr;
};

TEST_F(GsettingsWallpaperTest, RemovesAndRestoresBothPictures) {
  WallpaperSettings& settings = desktop_wallpaper_settings();
  ASSERT_EQ(settings.wallpaper(), KeyfileBackground::kDefaultPicture);
  ASSERT_TRUE(settings.set_wallpaper("file:///home/ann/Bilder/Strand ä.png"));
  EXPECT_TRUE(support_remove_wallpaper("ubuntu:GNOME", settings));
  {
    WallpaperHolder holder(settings);
    holder.remove();
    ASSERT_TRUE(holder.holds());
    EXPECT_EQ(settings.wallpaper(), "");
    EXPECT_EQ(settings.dark_wallpaper().value(), "");
    EXPECT_NE(keyfile().find("picture-uri=''"), std::string::npos) << keyfile();
    holder.clear();
  }
  EXPECT_EQ(settings.wallpaper(), "file:///home/ann/Bilder/Strand ä.png");
  EXPECT_EQ(settings.dark_wallpaper().value(), KeyfileBackground::kDefaultDarkPicture);
  EXPECT_NE(keyfile().find(std::string("picture-uri-dark='") +
                           KeyfileBackground::kDefaultDarkPicture + "'"),
            std::string::npos);
  EXPECT_FALSE(settings.set_wallpaper("\xff"));
}

// A session's logon took the wallpaper away, and the server ends (Ctrl-C, the IPC's Close, a
// peer's quit) before the last session's clean-up put it back: the process's end does.
TEST_F(GsettingsWallpaperTest, TheProcessEndPutsTheHeldWallpaperBack) {
  ASSERT_TRUE(desktop_wallpaper_settings().set_wallpaper("file:///home/ann/held.png"));
  ipc::testing::ForkedProcess server([](const std::function<void()>&) {
    program_wallpaper_holder().remove();
    if (!program_wallpaper_holder().holds()) return 4;
    // A connection's thread that still runs while the process ends.
    std::thread([] {
      for (;;) (void)program_wallpaper_holder().holds();
    }).detach();
    base::end_process_now(0);
  });
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_NE(keyfile().find("picture-uri='file:///home/ann/held.png'"), std::string::npos)
      << keyfile();
}

TEST(DesktopChecksTest, TheLoginScreenRunsWaylandByTheFirstReadableGdmFile) {
  test_support::TempDir dir;
  const fs::path gdm3 = dir.path() / "gdm3/custom.conf", gdm = dir.path() / "gdm/custom.conf";
  const std::vector<fs::path> files{gdm3, gdm};
  EXPECT_FALSE(is_login_wayland(files));  // neither there
  struct Case {
    std::string_view text;
    bool wayland;
  };
  const Case cases[] = {
      {"[daemon]\n#WaylandEnable=false\n", true},
      {"[daemon]\n#  WaylandEnable = false\n", true},
      {"[daemon]\nWaylandEnable=false\n", false},
      {"[daemon]\nWaylandEnable=true\n", true},
      {"[daemon]\nWaylandEnable  =  true\n", true},
      {"[daemon]\nAutomaticLoginEnable=true\n", false},
      {"", false},
      {"\xff\xfe\x00WaylandEnable=true"sv, true},  // bytes that are no text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gdm_config_enables_wayland(c.text), c.wayland);
  }
  write_file(gdm, "WaylandEnable=true\n");
  EXPECT_TRUE(is_login_wayland(files));  // the second file when the first is missing
  write_file(gdm3, "WaylandEnable=false\n");
  EXPECT_FALSE(is_login_wayland(files));  // the first readable one decides
  fs::remove(gdm3);
  fs::create_directories(gdm3);  // a folder cannot be read as the file
  EXPECT_TRUE(is_login_wayland(files));
}

TEST(DesktopChecksTest, TheStoredErrorComesFirstThenTheDisplayServer) {
  auto translate = [](const std::string& key) { return "<" + key + ">"; };
  auto server = [](std::string kind) { return [kind] { return kind; }; };
  EXPECT_EQ(get_error(server("x11"), translate), "");
  EXPECT_EQ(get_error(server("wayland"), translate), "");
  EXPECT_EQ(get_error(server("tty"), translate),
            "<Unsupported display server> tty, <x11 expected>");
  set_stored_error("relay unreachable");
  EXPECT_EQ(get_error(server("x11"), translate), "relay unreachable");
  set_stored_error("");
  EXPECT_EQ(get_error(server("x11"), translate), "");
}

TEST(DesktopChecksTest, TheFirstXwaylandsDisplay) {
  test_support::FakeCommands fakes;
  fakes.install_path();
  base::platform::linux::LoginSessions shell(base::platform::linux::system_command_runner());
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"812 /usr/bin/Xwayland :0 -rootless -terminate\n"
       "990 /usr/bin/Xwayland :1 -rootless\n",
       ":0"},
      {"812 /usr/bin/Xwayland -rootless\n", std::nullopt},
      {"812 /usr/bin/Xwayland\n990 /usr/bin/Xwayland :1\n", std::nullopt},
      {"", std::nullopt},
      {"812 /usr/bin/Xorg :0\n", std::nullopt},
      {"812\xe2\x80\x83/usr/bin/Xwayland\xc2\xa0:2\n", ":2"},  // Unicode blanks split too
  };
  for (const auto& [out, display] : cases) {
    SCOPED_TRACE(out);
    fakes.add("pgrep", test_support::FakeBehaviour::answers(out, out.empty() ? 1 : 0));
    auto found = get_xwayland_display(shell);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, display);
  }
  EXPECT_EQ(fakes.calls("pgrep").back(), (std::vector<std::string>{"-a", "Xwayland"}));
}

}  // namespace
}  // namespace libquorvane::platform::linux
