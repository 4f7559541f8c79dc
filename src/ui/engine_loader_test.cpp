#include "src/ui/engine_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::ui {
namespace {

namespace fs = std::filesystem;
using vqz_common::log::LogCapture;

fs::path built_engine() {
  const char* dir = std::getenv("PELVANTOR_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "src/main" / kEngineFileName;
}

// A copy of the built engine at `to` with `mode`.
void copy_engine(const fs::path& to, mode_t mode) {
  fs::create_directories(to.parent_path());
  fs::copy_file(built_engine(), to, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

TEST(EngineLoaderTest, CandidatesAndAppdir) {
  const std::string tail = "/share/quorvane/libsciter-gtk.so";
  EXPECT_EQ(engine_candidates(std::nullopt),
            (std::vector<std::string>{"/usr" + tail, "/app" + tail, "/usr" + tail, "/app" + tail}));
  EXPECT_EQ(engine_candidates("/opt/img"),
            (std::vector<std::string>{"/usr" + tail, "/app" + tail, "/opt/img/usr" + tail,
                                      "/opt/img/app" + tail}));
  {
    test_support::ScopedEnv env(std::map<std::string, std::string>{{"APPDIR", "/opt/\xc3\xa9"}});
    EXPECT_EQ(appdir_from_environment(), "/opt/\xc3\xa9");
  }
  {
    test_support::ScopedEnv env(std::map<std::string, std::string>{{"APPDIR", "/opt/\xff"}});
    EXPECT_EQ(appdir_from_environment(), std::nullopt);
  }
  {
    test_support::ScopedEnv env(std::map<std::string, std::string>{}, {"APPDIR"});
    EXPECT_EQ(appdir_from_environment(), std::nullopt);
  }
}

// The search itself over folders of a test's own (the installed places are the machine's: a
// mount namespace could hide /usr/share/quorvane, but /app does not exist here to mount over).
TEST(EngineLoaderTest, InstalledSearchTakesTheFirstThatExists) {
  test_support::TempDir dir;
  const fs::path a = dir.path() / "a.so", b = dir.path() / "b", c = dir.path() / "c.so";
  std::vector<std::string> candidates = {a, b, c};
  EXPECT_EQ(pick_installed_engine(candidates), kEngineFallbackPath);
  std::ofstream(c.string()) << "x";
  EXPECT_EQ(pick_installed_engine(candidates), c.string());
  // Any file type counts, a folder too: the load then says why it failed.
  fs::create_directory(b);
  EXPECT_EQ(pick_installed_engine(candidates), b.string());
}

TEST(EngineLoaderTest, OnlyFilesNoOtherUserMayChangeAreLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  test_support::TempDir dir;
  const fs::path good = dir.path() / "good.so";
  copy_engine(good, 0755);
  auto loaded = load_engine(good);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->api()->version, QV_ENGINE_API_VERSION);
  EXPECT_EQ(loaded->path(), good.string());

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"world", [](const fs::path& p) { copy_engine(p, 0757); }, "writable by other users"},
      {"group", [](const fs::path& p) { copy_engine(p, 0775); }, "writable by other users"},
      {"other-owner",
       [](const fs::path& p) {
         copy_engine(p, 0755);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "owned by another user (uid 65534)"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
      {"not-elf", [](const fs::path& p) { std::ofstream(p.string()) << std::string(4096, 'x'); },
       "invalid ELF header"},
      {"missing", [](const fs::path&) {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir.path() / c.name / kEngineFileName;
    fs::create_directories(p.parent_path());
    c.make(p);
    auto r = load_engine(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.why), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().rfind(p.string(), 0), 0u) << c.name;
  }
  // A link is followed, and the file behind it is what is checked.
  const fs::path link = dir.path() / "link.so";
  fs::create_symlink(dir.path() / "world" / kEngineFileName, link);
  EXPECT_FALSE(load_engine(link));
}

TEST(EngineLoaderTest, BundledEngineWinsAndARefusedOneIsReported) {
  test_support::TempDir dir;
  const fs::path exe_dir = dir.path() / "bin";
  const fs::path installed = dir.path() / "usr" / kEngineFileName;
  copy_engine(installed, 0644);
  const std::vector<std::string> candidates = {installed.string()};

  // A folder of that name beside the executable is no engine.
  fs::create_directories(exe_dir / kEngineFileName);
  LogCapture::get().clear();
  auto r = load_program_engine(exe_dir, candidates);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path(), installed.string());
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "bundled"), 0u);

  // A regular file there wins over the installed one.
  fs::remove(exe_dir / kEngineFileName);
  copy_engine(exe_dir / kEngineFileName, 0644);
  r = load_program_engine(exe_dir, candidates);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), (exe_dir / kEngineFileName).string());

  // One that others may write is refused, said so, and the installed one serves.
  ASSERT_EQ(::chmod((exe_dir / kEngineFileName).c_str(), 0666), 0);
  LogCapture::get().clear();
  r = load_program_engine(exe_dir, candidates);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), installed.string());
  EXPECT_EQ(
      LogCapture::count(LogCapture::get().take(), "Failed to load the bundled Sciter runtime: " +
                                                      (exe_dir / kEngineFileName).string() +
                                                      ": writable by other users"),
      1u);
}

}  // namespace
}  // namespace libquorvane::ui
