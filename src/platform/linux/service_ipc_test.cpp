// ctest-label: integration
#include "src/platform/linux/service_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"
#include "src/ipc/ipc_test_support.h"
#include "src/platform/linux/active_user.h"
#include "src/platform/linux/root_service.h"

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
    cfg::set_socks(c.proxy ? std::optional(cfg::Socks5Server{
                                 .proxy = "127.0.0.1:1080", .username = {}, .password = {}})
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

// A login manager that takes long to answer who is active.
class SlowDesktopSource final : public ipc::DesktopSessionSource {
 public:
  std::optional<std::string> cached_active_uid() override { return std::nullopt; }
  std::vector<std::string> seat0_values(const std::vector<int>&) override {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return {"1000"};
  }
  std::string session_property(const std::string&, const std::string&) override { return {}; }
};

// Peers that are neither root nor the active user wait for the slow look-up off the serving
// loop; root, which needs none, is answered meanwhile.
TEST(ServiceIpcListenerTest, RootIsAnsweredWhileOtherPeersWaitForTheActiveUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service directory needs root";
  ipc::testing::IpcTestApp app;
  ipc::testing::ForkedProcess listener([](const std::function<void()>&) {
    set_cached_active_user(DesktopSession{});  // no session tracked: the look-up runs
    vqz_common::runtime::BlockingPool pool(2);
    ipc::IpcHandler handler({}, pool.lane(1));
    SlowDesktopSource slow;
    WatchLoopDesktopSource desktop(slow);
    run_service_ipc_listener(handler, pool.lane(1), desktop);
    return 5;
  });
  ASSERT_TRUE(ipc::testing::wait_for_endpoint(kServiceIpcPostfix));
  auto path = ipc::ipc_connect_path(kServiceIpcPostfix);
  ASSERT_TRUE(path) << path.error().message();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path->size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path->c_str(), path->size());

  // Three connections of uid 65534 that send nothing.
  std::vector<std::unique_ptr<ipc::testing::ForkedProcess>> nobody;
  for (int i = 0; i < 3; ++i) {
    nobody.push_back(std::make_unique<ipc::testing::ForkedProcess>(
        [&address](const std::function<void()>& ready) {
          if (!ipc::testing::become_user(65534, 65534)) return 7;
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0 ||
              ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            return 8;
          ready();
          for (;;) ::pause();
        }));
    ASSERT_TRUE(nobody.back()->wait_ready());
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ipc::testing::run(ipc::ipc_endpoint_alive(kServiceIpcPostfix)));
  // Far below the one look-up the three wait for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace libquorvane::platform::linux
