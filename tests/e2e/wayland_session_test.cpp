// A whole session with the server on Wayland: `pelvantor --server` (as uid 65534, beside a
// headless sway of that user) takes its screen from a portal of ours on a private bus, whose
// screen cast is a PipeWire stream of a test producer; the headless client logs in through the
// relay, decodes the cast, and its keys and clicks reach the root service's uinput keyboard and
// mouse, which this process serves with recording devices. The root service's input is the
// server's own on Wayland: the portal sees no input call.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <png.h>

#include <algorithm>
#include <set>

#include "src/server/uinput/uinput_host_fixture.h"
#include "tests/e2e/input_session.h"
#include "tests/e2e/wayland_desktop.h"

namespace {

using namespace input_e2e;
namespace uinput = libquorvane::server::uinput;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// The decoded picture's pixels (RGBA), empty when the file is no PNG.
std::vector<std::uint8_t> read_png(const fs::path& path, png_uint_32* width, png_uint_32* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

class WaylandSessionTest : public InputSessionTest {
 protected:
  void SetUp() override {
    InputSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bool missing = false;
    const std::string failed = desktop_.start(kDesktopUser, kWidth, kHeight, missing);
    if (missing) GTEST_SKIP() << failed;
    ASSERT_EQ(failed, "");
  }

  void TearDown() override {
    InputSessionTest::TearDown();
    desktop_.stop();
  }

  std::vector<std::string> server_launcher() const override {
    auto launcher = InputSessionTest::server_launcher();
    std::vector<std::string> env{"/usr/bin/env"};
    for (auto& word : desktop_.server_env()) env.push_back(std::move(word));
    launcher.insert(launcher.begin(), env.begin(), env.end());
    return launcher;
  }

  wayland_e2e::WaylandDesktop desktop_;
};

// Whether the devices named `name`, in the order they were made, hold a press and then a
// release of `code`. A new capture session has the root service make the virtual mouse anew,
// so a click may begin on one device and end on the next.
bool pressed_and_released(const uinput::testing::UinputHost::Port& port, std::string_view name,
                          int code) {
  bool down = false;
  for (const auto& device : port.devices()) {
    if (device.name() != name) continue;
    for (const input_event& e : device.events) {
      if (e.type != EV_KEY || e.code != code) continue;
      if (e.value == 1) down = true;
      if (e.value == 0 && down) return true;
    }
  }
  return false;
}

TEST_F(WaylandSessionTest, TheCastIsShownAndInputReachesTheUinputDevices) {
  uinput::testing::UinputHost host;
  host.set_seat0_uid(std::to_string(kDesktopUser));
  host.start();
  start_server();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_log("UInput keyboard created")) << diagnostics();
  ASSERT_TRUE(wait_log("UInput mouse created")) << diagnostics();

  const fs::path frames = home_->root() / "frames";
  fs::create_directories(frames);
  HeadlessProcess c(
      client_args(kPassword, {"--seconds=120", "--frames=" + frames.string(), "--max-frames=1"}),
      client_env(), home_->root() / "client-out.jsonl", home_->root() / "client-log.txt");
  ASSERT_TRUE(c.started());
  auto frame = c.wait_line([](const json& j) { return is_event(j, "frame"); }, 90s);
  ASSERT_TRUE(frame) << client_diagnostics(c);
  EXPECT_EQ((*frame)["width"], kWidth);
  EXPECT_EQ((*frame)["height"], kHeight);
  // The picture is the producer's: blue all over (within what the codec keeps).
  png_uint_32 width = 0, height = 0;
  const auto pixels =
      read_png(frames / ("frame-" + (*frame)["display"].dump() + "-1.png"), &width, &height);
  ASSERT_EQ(pixels.size(), std::size_t{kWidth} * kHeight * 4) << client_diagnostics(c);
  for (std::size_t at : {std::size_t{0}, pixels.size() / 2 + kWidth * 2, pixels.size() - 4}) {
    EXPECT_LT(pixels[at], 40) << at;
    EXPECT_LT(pixels[at + 1], 40) << at;
    EXPECT_GT(pixels[at + 2], 200) << at;
  }

  // Typed text and a click end on the recording devices, nothing through the portal.
  ASSERT_TRUE(c.send({{"type", "keys"}, {"text", "hi"}}));
  ASSERT_TRUE(c.send({{"type", "click"}, {"x", 100}, {"y", 50}, {"button", "left"}}));
  ASSERT_TRUE(host.port().wait_until([](const auto& port) {
    return pressed_and_released(port, uinput::kKeyboardName, KEY_H) &&
           pressed_and_released(port, uinput::kKeyboardName, KEY_I) &&
           pressed_and_released(port, uinput::kMouseName, BTN_LEFT);
  })) << client_diagnostics(c);
  // The pointer went to the click's place before the press (the cast's display is the desktop's
  // at its origin, the same size in both).
  std::optional<int> x, y;
  for (const auto& device : host.port().devices()) {
    if (device.name() != uinput::kMouseName) continue;
    for (const input_event& e : device.events) {
      if (e.type == EV_KEY && e.code == BTN_LEFT) break;
      if (e.type == EV_ABS && e.code == ABS_X) x = e.value;
      if (e.type == EV_ABS && e.code == ABS_Y) y = e.value;
    }
  }
  EXPECT_EQ(x, 100);
  EXPECT_EQ(y, 50);

  // With the server running, the portal session is a screen cast only: no devices were asked
  // for, and no input went through the portal.
  std::vector<std::string> methods;
  for (const auto& call : desktop_.portal().calls()) {
    methods.push_back(call.interface.substr(call.interface.rfind('.') + 1) + "." + call.method);
    EXPECT_FALSE(call.method.starts_with("Notify")) << call.method << call.arguments;
  }
  EXPECT_EQ(methods,
            (std::vector<std::string>{"ScreenCast.CreateSession", "ScreenCast.SelectSources",
                                      "ScreenCast.Start", "ScreenCast.OpenPipeWireRemote"}));
}

}  // namespace
