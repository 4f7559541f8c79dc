// unit
// The kernel port against the machine's /dev/uinput: a virtual keyboard with its event node and
// a virtual mouse, made and removed. Skipped where the machine has no uinput device.

#include <gtest/gtest.h>

#include <filesystem>

#include "src/server/uinput/uinput_service.h"

namespace libquorvane::server::uinput {
namespace {

TEST(UinputKernelDevice, KeyboardAndMouseAreMadeAndAnswerTheirState) {
  if (!std::filesystem::exists("/dev/uinput")) GTEST_SKIP() << "no /dev/uinput";
  UinputPort& port = kernel_uinput_port();
  auto keyboard = open_virtual_keyboard(port);
  if (!keyboard && keyboard.error().message().find("ermission") != std::string::npos) {
    GTEST_SKIP() << keyboard.error().message();
  }
  ASSERT_TRUE(keyboard) << keyboard.error().message();
  AxisRangesRecord ranges;
  UinputLimiters limiters;
  ipc::SystemDesktopSessionSource desktop;
  UinputServiceDeps deps = default_uinput_service_deps(ranges, limiters, desktop);
  EXPECT_EQ(query_key_state(*keyboard, Key::named(Key::Name::Shift), deps), false);
  input_char_wayland_key_event(U'A', true, *keyboard, deps);
  EXPECT_EQ(query_key_state(*keyboard, Key::named(Key::Name::Shift), deps), true);
  input_char_wayland_key_event(U'A', false, *keyboard, deps);
  EXPECT_EQ(query_key_state(*keyboard, Key::named(Key::Name::Shift), deps), false);

  auto mouse = open_virtual_mouse(port, AxisRanges{0, 1919, 0, 1079});
  ASSERT_TRUE(mouse) << mouse.error().message();
  handle_mouse(*mouse, ipc::DataMouse{ipc::mouse::MoveTo{100, 200}});
  handle_mouse(*mouse, ipc::DataMouse{ipc::mouse::ScrollY{2}});
}

}  // namespace
}  // namespace libquorvane::server::uinput
