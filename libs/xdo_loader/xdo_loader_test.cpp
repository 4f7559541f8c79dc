// ctest-label: integration
#include "libs/xdo_loader/xdo_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/xvfb.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace xdo_loader {
namespace {

TEST(XdoLoaderTest, TakesTheFirstNameThatOpens) {
  auto library = load_first({"libxdo-missing.so.9", "libxdo.so.3"});
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->file_name, "libxdo.so.3");
  EXPECT_NE(library->xdo_get_input_state, nullptr);
  // libc opens first but lacks the required entry points: closed, and the next name is not tried.
  EXPECT_EQ(load_first({"libc.so.6", "libxdo.so.3"}), nullptr);
  EXPECT_EQ(load_first({"libxdo-missing.so.9"}), nullptr);
}

TEST(XdoLoaderTest, ContextOnAnXServer) {
  const XdoLibrary* library = xdo_library();
  ASSERT_NE(library, nullptr) << "libxdo3 is a run-time dependency";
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
  EXPECT_NE(library->xdo_get_active_window(context.get(), &window), 0);
}

}  // namespace
}  // namespace xdo_loader
