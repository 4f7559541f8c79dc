// The Wayland server's input end to end: `pelvantor --server` told it runs on Wayland takes the
// root service's uinput keyboard and mouse at its start, from recording devices this process
// serves on the service's channels.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <set>

#include "src/server/uinput/uinput_host_fixture.h"
#include "tests/e2e/input_session.h"

namespace {

using namespace input_e2e;
namespace uinput = libquorvane::server::uinput;

class InputWaylandTest : public InputSessionTest {
 protected:
  std::vector<std::string> server_launcher() const override {
    auto launcher = InputSessionTest::server_launcher();
    // No session bus: neither the runner's own nor the fixture's reaches the server, and the
    // address it gets leads nowhere, so its tray starts no bus of its own through the display.
    launcher.insert(launcher.begin(),
                    {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                     "QUORVANE_FORCED_DISPLAY_SERVER=wayland"});
    return launcher;
  }
};

TEST_F(InputWaylandTest, TheServerTakesTheUinputDevicesAtItsStart) {
  uinput::testing::UinputHost host;
  host.set_seat0_uid(std::to_string(kDesktopUser));
  host.start();
  start_server();
  if (HasFatalFailure()) return;
  // Both channels were taken at the start: a keyboard and a mouse device, made and kept.
  ASSERT_TRUE(host.port().wait_until([](const auto& port) {
    std::set<std::string> made;
    for (const auto& device : port.devices()) {
      if (device.created && !device.destroyed) made.insert(device.name());
    }
    return made.contains(uinput::kKeyboardName) && made.contains(uinput::kMouseName);
  })) << diagnostics();
  EXPECT_TRUE(wait_log("UInput keyboard created")) << diagnostics();
  EXPECT_TRUE(wait_log("UInput mouse created")) << diagnostics();

  // Without a session bus there is no screen-cast portal and nothing to show: the login is
  // refused with the set-up's reason, nothing reaches the devices, and they stay for the next
  // session.
  HeadlessProcess c(client_args(kPassword, {"--seconds=60"}), client_env(),
                    home_->root() / "client-out.jsonl", home_->root() / "client-log.txt");
  ASSERT_TRUE(c.started());
  auto refusal =
      c.wait_line([](const json& j) { return is_event(j, "msgbox") && j["type"] == "error"; }, 60s);
  ASSERT_TRUE(refusal) << client_diagnostics(c);
  EXPECT_EQ((*refusal)["text"],
            "Quorvane cannot reach the desktop session on the remote device, check that a "
            "desktop session is running and that Quorvane can use it");
  EXPECT_TRUE(c.wait_line([](const json& j) { return is_event(j, "figures"); }, 20s));
  for (const auto& device : host.port().devices()) {
    EXPECT_FALSE(device.destroyed) << device.name();
    EXPECT_EQ(std::count_if(device.events.begin(), device.events.end(),
                            [](const input_event& e) { return e.type == EV_KEY; }),
              0)
        << device.name();
  }
}

}  // namespace
