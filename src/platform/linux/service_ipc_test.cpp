// ctest-label: integration
#include "src/platform/linux/service_ipc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ipc/ipc_test_support.h"

namespace libquorvane::platform::linux {
namespace {

namespace cfg = vqz_common::config;
using vqz_common::log::LogCapture;

class WebsocketDisabledTest : public cfg::testing::ConfigFixture {};

TEST_F(WebsocketDisabledTest, OnlyAnExactYesWithoutAProxyAllowsWebsockets) {
  struct Case {
    std::optional<std::string> allow;  // none: unset
    bool proxy;
    bool disabled;
  };
  const Case cases[] = {
      {"Y", true, false}, {"N", true, false}, {std::nullopt, true, false}, {"Y", false, false},
      {"y", false, true}, {"N", false, true}, {std::nullopt, false, true}, {"Y ", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allow.value_or("(unset)") << " proxy " << c.proxy);
    cfg::set_option("allow-websocket", c.allow.value_or(""));
    cfg::set_socks(c.proxy ? std::optional(cfg::Socks5Server{.proxy = "127.0.0.1:1080"})
                           : std::nullopt);
    EXPECT_EQ(websocket_disabled(), c.disabled);
  }
}

// The listener in a child of its own (it serves until killed); a second one in this process
// cannot take the channel, so it returns with the reason in the log.
TEST(ServiceIpcListenerTest, ServesTheServiceChannelAndLogsWhyItEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service directory needs root";
  ipc::testing::IpcTestApp app;
  ipc::testing::ForkedProcess listener([](const std::function<void()>&) {
    vqz_common::runtime::BlockingPool pool(2);
    ipc::IpcHandler handler({}, pool.lane(1));
    ipc::SystemDesktopSessionSource desktop;
    run_service_ipc_listener(handler, pool.lane(1), desktop);
    return 5;
  });
  ASSERT_TRUE(ipc::testing::wait_for_endpoint(kServiceIpcPostfix));
  // The service channel answers the SyncConfig probe.
  EXPECT_TRUE(ipc::testing::run(ipc::ipc_endpoint_alive(kServiceIpcPostfix)));

  auto& log = LogCapture::get();
  log.take();
  {
    vqz_common::runtime::BlockingPool pool(2);
    ipc::IpcHandler handler({}, pool.lane(1));
    ipc::SystemDesktopSessionSource desktop;
    run_service_ipc_listener(handler, pool.lane(1), desktop);
  }
  const auto lines = log.take_with_levels();
  const auto ended = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("debug ") &&
           line.find(", src/platform/linux/service_ipc.cpp:") != std::string::npos;
  });
  EXPECT_EQ(ended, 1) << testing::PrintToString(lines);
  // The first listener still serves.
  EXPECT_TRUE(ipc::testing::run(ipc::ipc_endpoint_alive(kServiceIpcPostfix)));
}

}  // namespace
}  // namespace libquorvane::platform::linux
