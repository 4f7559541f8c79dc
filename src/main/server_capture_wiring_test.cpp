#include "src/main/server_capture_wiring.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/clipboard/system_clipboard.h"
#include "src/main/server_input_wiring.h"
#include "src/server/start/server_start.h"
#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"
#include "tests/support/pipewire_fixture.h"
#include "tests/support/temp_home.h"

// glib's own start-up allocation, made while the library loads and unreachable to the leak check
// once the GStreamer registry has loaded its plugins; not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace quorvane {
namespace {

// Runs the set-up of a new capture session to its end.
base::Result<void> set_up(ServerCapture& capture) {
  boost::asio::io_context io;
  std::optional<base::Result<void>> done;
  boost::asio::co_spawn(io, capture.wayland_capture().portal_input_new_session(),
                        [&](std::exception_ptr failure, base::Result<void> result) {
                          done = failure ? base::make_error("the set-up threw") : std::move(result);
                        });
  io.run();
  if (!done) return base::make_error("the set-up did not end");
  return std::move(*done);
}

// The capture as the program builds it on Wayland, over a portal of ours on a private bus and a
// live PipeWire producer: the portal session record it owns is the one the listing fills and the
// release empties, and the listing's failures go through the hook handed in (nothing else
// reaches the capture library).
TEST(ServerCaptureTest, TheRecordAndTheHookHandedInServeTheListingAndTheRelease) {
  auto pw = test_support::PipewireFixture::start();
  if (!pw) GTEST_SKIP() << "no PipeWire: " << pw.error().message();
  auto producer = (*pw)->start_producer(320, 240, "BGRx", "smpte");
  ASSERT_TRUE(producer) << producer.error().message();
  auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
  ASSERT_TRUE(bus) << bus.error().message();
  test_support::MockPortalScript script;
  script.pipewire_socket = (*pw)->socket().string();
  script.start_results = "{'streams': <[(uint32 " + std::to_string((*producer)->node_id) +
                         ", {'size': <(320, 240)>, 'source_type': <uint32 1>})]>}";
  auto portal = test_support::MockPortal::start((*bus)->address(), script);
  ASSERT_TRUE(portal) << portal.error().message();

  // Before anything of the program reads the display server or the configuration.
  test_support::TempHome home;
  for (const auto& [name, value] : home.env()) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : (*pw)->env()) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  ::setenv("QUORVANE_FORCED_DISPLAY_SERVER", "wayland", 1);

  // What reached the hook; kept for the capture's whole life, which outlasts the test.
  struct Mapped {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  static auto* const mapped = new Mapped;
  const pixora::common::CaptureErrorHook hook = [](std::string_view text) {
    std::lock_guard lock(mapped->mutex);
    mapped->texts.emplace_back(text);
    return base::Error("hooked: " + std::string(text));
  };
  // Never destroyed, as in the program: threads the set-up started may still use them.
  static auto* const blocking = new vqz_common::runtime::BlockingPool(
      ServerInput::kBlockingThreads + libquorvane::server::kCaptureBlockingThreads);
  static auto* const clipboard = new libquorvane::clipboard::SystemClipboard;
  static auto* const input = new ServerInput(clipboard->access(), *blocking);
  static auto* const capture = new ServerCapture(
      blocking->lane(libquorvane::server::kCaptureBlockingThreads), input->capture_input(), hook);

  EXPECT_FALSE(capture->portal_session_held());
  auto made = set_up(*capture);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(capture->portal_session_held());
  capture->wayland_capture().wayland_capture_release();
  capture->portal_state_release_task();
  EXPECT_FALSE(capture->portal_session_held());

  // The next listing asks the portal again, which now refuses.
  portal->reset();
  script.answers["Start"].code = 1;
  portal = test_support::MockPortal::start((*bus)->address(), script);
  ASSERT_TRUE(portal) << portal.error().message();
  auto refused = set_up(*capture);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("hooked: wl-stage:start:"), std::string::npos)
      << refused.error().message();
  std::lock_guard lock(mapped->mutex);
  ASSERT_FALSE(mapped->texts.empty());
  EXPECT_TRUE(mapped->texts.back().starts_with("wl-stage:start:")) << mapped->texts.back();
}

}  // namespace
}  // namespace quorvane
