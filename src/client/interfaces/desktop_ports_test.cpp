// The desktop's answers and those of the neighbours that are not built: each gives the least
// harmful value and says once that it is missing. The fakes record what they are asked.

#include "src/client/interfaces/desktop_ports.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/client/interfaces/audio.h"
#include "src/client/interfaces/clipboard.h"
#include "src/client/interfaces/fake_audio.h"
#include "src/client/interfaces/fake_clipboard.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "src/client/interfaces/fake_transfer_jobs.h"
#include "src/client/interfaces/fake_webrtc.h"
#include "src/client/interfaces/session_ui.h"
#include "src/client/interfaces/transfer_jobs.h"
#include "src/client/interfaces/webrtc.h"
#include "src/clipboard/system_clipboard.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client::interfaces {
namespace {

std::shared_ptr<Clipboard> desktop_clipboard(clipboard::SystemClipboard& system) {
  return std::make_shared<DesktopClipboard>(system.access(), system.listener(), system.writer());
}

namespace asio = boost::asio;

using test_support::run;

TEST(DesktopPorts, AnswersWithTheLeastHarmfulValue) {
  EXPECT_FALSE(NoSessionUi().login_prompt("Wrong Password"));

  auto webrtc = std::make_shared<NoWebRtc>();
  auto offer = run(webrtc->setup(std::chrono::milliseconds(18000), false));
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().message(), "WebRTC transport is not available");
  auto connection = run(webrtc->connect(nullptr, std::chrono::milliseconds(1)));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "WebRTC transport is not available");

  clipboard::SystemClipboard system;
  auto clipboard = desktop_clipboard(system);
  auto ready = run(clipboard->wait_listener_ready(std::chrono::seconds(5)));
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "Clipboard listener has not started");
  EXPECT_EQ(clipboard->read_local(false), std::nullopt);

  // A sound server that is not there, in a folder of the test's own: the machine's is never
  // asked, and the sound library makes no runtime folder of its own in /tmp.
  test_support::TempDir pulse;
  test_support::ScopedEnv no_server(
      {{"PULSE_RUNTIME_PATH", pulse.path().string()},
       {"PULSE_SERVER", "unix:" + (pulse.path() / "native").string()}});
  EXPECT_EQ(DesktopAudio().default_source(), std::nullopt);
}

TEST(DesktopPorts, AudioSubscriberOfTheProgramSeesItsChannelClosed) {
  asio::io_context io;
  auto [sender, receiver] =
      vqz_common::runtime::make_unbounded_channel<AudioMessage>(io.get_executor());
  DesktopAudio().subscribe(std::move(sender));
  EXPECT_TRUE(receiver.closed());
}

TEST(FakePorts, RecordWhatTheyAreAsked) {
  FakeSessionUi ui;
  ui.call("jobDone", nlohmann::json::array({3, -1}));
  ui.msgbox("error", "Connection Error", "Timeout", "");
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"call jobDone [3,-1]",
                                                  "msgbox error|Connection Error|Timeout|"}));
  EXPECT_EQ(ui.calls_of("jobDone"), std::vector<std::string>{"[3,-1]"});

  FakeTransferEngine engine;
  TransferJobOrder order;
  order.id = 7;
  order.remote = "/r";
  order.in_memory = true;
  auto job = engine.new_write(order);
  ASSERT_TRUE(job);
  (*job)->close_check();
  EXPECT_EQ(engine.calls(),
            (std::vector<std::string>{"new_write 7 /r (memory)", "job 7 close_check"}));
}

}  // namespace
}  // namespace libquorvane::client::interfaces
