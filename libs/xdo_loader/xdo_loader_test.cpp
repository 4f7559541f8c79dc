// ctest-label: integration
#include "libs/xdo_loader/xdo_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace xdo_loader {
namespace {

namespace fs = std::filesystem;
using vqz_common::log::LogCapture;

// A folder holding stand-in libraries under libxdo's file names.
class StubFolder {
 public:
  void add(const std::string& name, const std::string& variant) {
    fs::create_symlink(fs::path(XDO_STUB_DIR) / ("xdo_stub_" + variant + ".so"),
                       dir_.path() / name);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& n : library_names()) out.push_back((dir_.path() / n).string());
    return out;
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  test_support::TempDir dir_;
};

TEST(XdoLoaderTest, OnlyTheUnversionedNameIsPresent) {
  StubFolder stubs;
  stubs.add("libxdo.so", "full");
  LogCapture::get().take();
  auto library = load_first(stubs.names());
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->file_name, stubs.path("libxdo.so"));
  EXPECT_EQ(LogCapture::get().take(),
            std::vector<std::string>{"libxdo-sys Loaded " + stubs.path("libxdo.so")});
  EXPECT_NE(library->xdo_send_keysequence_window, nullptr);
  EXPECT_EQ(library->xdo_get_input_state(nullptr), 0x45u);
}

TEST(XdoLoaderTest, ARequiredEntryPointMissingClosesItAndTriesNoFurtherName) {
  StubFolder stubs;
  stubs.add("libxdo.so.4", "no_send");
  stubs.add("libxdo.so.3", "full");
  LogCapture::get().take();
  EXPECT_EQ(load_first(stubs.names()), nullptr);
  EXPECT_EQ(
      LogCapture::get().take(),
      std::vector<std::string>{"libxdo-sys libxdo not found, xdo functions will be disabled"});
}

TEST(XdoLoaderTest, AnOptionalEntryPointMissingStaysNull) {
  StubFolder stubs;
  stubs.add("libxdo.so.3", "no_size");
  auto library = load_first(stubs.names());
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->xdo_get_window_size, nullptr);
  EXPECT_EQ(library->xdo_move_mouse, nullptr);
  EXPECT_NE(library->xdo_get_input_state, nullptr);
}

TEST(XdoLoaderTest, NothingOpens) {
  StubFolder stubs;
  LogCapture::get().take();
  EXPECT_EQ(load_first(stubs.names()), nullptr);
  EXPECT_EQ(
      LogCapture::get().take(),
      std::vector<std::string>{"libxdo-sys libxdo not found, xdo functions will be disabled"});
}

TEST(XdoLoaderTest, TheInstalledLibxdoOnAnXServer) {
  const XdoLibrary* library = xdo_library();
  ASSERT_NE(library, nullptr) << "libxdo3 is a run-time dependency";
  EXPECT_EQ(library->file_name, "libxdo.so.3");
  EXPECT_EQ(xdo_library(), library);
  auto xvfb = test_support::Xvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  ::setenv("XAUTHORITY", (*xvfb)->xauthority().c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
  // libxdo keeps the keyboard map Xlib hands it (72 bytes) past xdo_free: its leak, not ours.
  __lsan::ScopedDisabler libxdo_keeps_its_keymap;
#endif
  XdoContext context((*xvfb)->display().c_str());
  ASSERT_TRUE(context);
  // Without a window manager there is no active window to report.
  XdoWindow window = 0;
  EXPECT_NE(xdo_get_active_window(context.get(), &window), 0);
  EXPECT_EQ(xdo_move_mouse(context.get(), 10, 20, 0), 0);
  int x = -1;
  int y = -1;
  EXPECT_EQ(xdo_get_mouse_location(context.get(), &x, &y, nullptr), 0);
  EXPECT_EQ(x, 10);
  EXPECT_EQ(y, 20);
}

}  // namespace
}  // namespace xdo_loader
