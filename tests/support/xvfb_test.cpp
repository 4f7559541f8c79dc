// ctest-label: integration
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include "libs/base/process.h"

namespace test_support {
namespace {

namespace fs = std::filesystem;

// Both servers start from the same process and so from the same first number, which makes the
// second one step past the first.
TEST(XvfbTest, StartsOnAFreeDisplayAcceptsOnlyCookieHoldersAndStopsCleanly) {
  XvfbOptions options;
  options.width = 800;
  options.height = 600;
  auto xvfb = Xvfb::start(options);
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  auto other = Xvfb::start();
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE((*xvfb)->number(), (*other)->number());

  base::ProcessOptions client;
  client.env = (*xvfb)->env();
  auto info = base::run_process({"xdpyinfo"}, client);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->success()) << info->err;
  EXPECT_NE(info->out.find("800x600 pixels"), std::string::npos) << info->out;

  // The stranger knows the display but gets an empty cookie file, so xdpyinfo must run and then
  // fail to connect.
  base::ProcessOptions stranger;
  stranger.env = {{"DISPLAY", (*xvfb)->display()}, {"XAUTHORITY", "/dev/null"}};
  auto refused = base::run_process({"xdpyinfo"}, stranger);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success());

  // The lock is seen to exist first; otherwise its absence after stop() would prove nothing about
  // the server's clean-up.
  const fs::path lock = "/tmp/.X" + std::to_string((*xvfb)->number()) + "-lock";
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_TRUE((*xvfb)->stop());
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + std::to_string((*xvfb)->number())));
  EXPECT_FALSE((*xvfb)->stop());  // already stopped
}

}  // namespace
}  // namespace test_support
