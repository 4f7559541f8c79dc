// The main window end to end: the program without a role argument beside the per-user server
// ("--server", registered with the test ID server), on the server's Xvfb with a session bus of the
// test's own, all in the test's loopback-only namespace with its own /tmp. The window's status
// line turns ready (its dot goes green) through the status loop's reads of the server; the page
// shows the support mode, as the built-in setting "internal-support-client" of this build asks;
// a window manager's close stores the window's place and size and ends the process. The screen is
// read from the X server: the page's controls are found by their colours, not by a screen reader,
// whose bus calls would stall the window's GTK thread.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/e2e/x_display.h"
#include "tests/e2e/x_window_close.h"

namespace {

using namespace server_e2e;
using e2e_x::Rect;

// The page's colours: the status dot when ready, and the filled button (Connect, the normal
// layout's only one, which the support mode does not show).
constexpr uint32_t kReadyDot = 0x32bea6, kButton = 0x2c8cff;

class MainWindowTest : public RegisteredServerTest {
 protected:
  void SetUp() override {
    RegisteredServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"xdotool"})
      if (!base::find_executable(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  void TearDown() override {
    window_ = nullptr;
    RegisteredServerTest::TearDown();
  }

  // The main window on the server's display, with the server's HOME (its ID and options) and
  // the session bus of the test.
  void open_main_window() {
    auto env = server_env();
    env["NO_AT_BRIDGE"] = "1";
    env["XDG_RUNTIME_DIR"] = home_->root().string();
    env["LANG"] = "C.UTF-8";
    env["LANGUAGE"] = "en";
    env["PELVANTOR_TEST_RELAY_SERVER"] = rendezvous_->address("relay");
    window_ = &start_program(kProgram, {}, env);
    ASSERT_TRUE(window_->started());
  }

  // The screen's pixels (0xRRGGBB), row by row; empty when the X server did not answer.
  std::vector<uint32_t> screen(int* width, int* height) {
    ::setenv("XAUTHORITY", display_->xauthority().c_str(), 1);
    xcb_connection_t* c = xcb_connect(display_->env().at("DISPLAY").c_str(), nullptr);
    std::vector<uint32_t> out;
    if (xcb_connection_has_error(c) == 0) {
      const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      *width = root->width_in_pixels;
      *height = root->height_in_pixels;
      auto* image =
          xcb_get_image_reply(c,
                              xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root->root, 0, 0,
                                            root->width_in_pixels, root->height_in_pixels, ~0u),
                              nullptr);
      if (image && xcb_get_image_data_length(image) >= *width * *height * 4) {
        const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
        out.assign(data, data + size_t(*width) * *height);
        for (auto& p : out) p &= 0xffffff;
      }
      std::free(image);
    }
    xcb_disconnect(c);
    return out;
  }

  // The box around the runs of at least `run` pixels of `colour`, waiting up to `limit` for one.
  std::optional<Rect> wait_colour(uint32_t colour, int run, std::chrono::seconds limit) {
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
      if (window_ && !window_->running()) break;
      int width = 0, height = 0;
      const std::vector<uint32_t> pixels = screen(&width, &height);
      int x0 = width, y0 = height, x1 = -1, y1 = -1;
      for (int y = 0; y < height && !pixels.empty(); ++y)
        for (int x = 0, start = 0; x <= width; ++x) {
          if (x < width && pixels[size_t(y) * width + x] == colour) continue;
          if (x - start >= run) {
            x0 = std::min(x0, start), x1 = std::max(x1, x - 1);
            y0 = std::min(y0, y), y1 = std::max(y1, y);
          }
          start = x + 1;
        }
      if (x1 >= 0) return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }
    return std::nullopt;
  }

  Program* window_ = nullptr;
};

TEST_F(MainWindowTest, TurnsReadyAgainstTheServerInTheSupportModeAndStoresItsSizeOnClose) {
  display_options_.width = 1280;
  display_options_.height = 1024;
  ASSERT_FALSE(start_registered({}).empty()) << diagnostics();
  open_main_window();
  if (HasFatalFailure()) return;

  // The status line's dot turns green once the status loop has read the server's registration.
  auto ready = wait_colour(kReadyDot, 4, 90s);
  ASSERT_TRUE(ready) << "the status line never turned ready\n" << diagnostics();

  // This build is the support client: the page shows the support mode (this computer's ID in
  // large, the service's state) and no remote-ID field or Connect button of the normal layout.
  EXPECT_FALSE(wait_colour(kButton, 20, 3s)) << "the normal layout's Connect button is shown";
  EXPECT_TRUE(window_->running());

  // A window manager's close: the page's last call stores the window's place and size, and the
  // process ends with status 0. Asked again every ten seconds: on a loaded machine a request now
  // and then finds the toolkit not taking it.
  auto window = e2e_x::xdotool(*display_, {"search", "--onlyvisible", "--name", "^Pelvantor$"});
  ASSERT_TRUE(window && window->exit_code == 0 && !window->out.empty()) << diagnostics();
  xcb_connection_t* c = xcb_connect(display_->env().at("DISPLAY").c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  std::optional<int> status;
  for (int ask = 0; ask < 6 && !status; ++ask) {
    e2e_x::send_delete_window(c, static_cast<xcb_window_t>(std::stoul(window->out)));
    status = window_->wait_exit(10s);
    if (!status) std::cerr << "asked again to close\n";
  }
  xcb_disconnect(c);
  EXPECT_EQ(status, 0) << diagnostics();
  std::string local;
  for (const auto& e : fs::recursive_directory_iterator(home_->config_dir()))
    if (e.path().filename().string().ends_with("_local.toml")) local = read_text(e.path());
  std::smatch size;
  ASSERT_TRUE(std::regex_search(
      local, size, std::regex(R"(size = \[\s*(-?\d+),\s*(-?\d+),\s*(\d+),\s*(\d+),?\s*\])")))
      << local;
  EXPECT_GE(std::stoi(size[3]), 300) << local;
  EXPECT_GE(std::stoi(size[4]), 300) << local;
}

}  // namespace
