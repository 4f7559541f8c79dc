// ctest-label: integration
// What the channels write to the log: refusals (rate-limited) and never a secret.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <sstream>
#include <thread>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/log/log_filter.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/ipc/fake_desktop_session_source.h"
#include "src/ipc/ipc_auth.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_handler.h"
#include "src/ipc/ipc_requests.h"
#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::ipc {
namespace {

using namespace testing;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class IpcLogTest : public ::testing::Test {
 protected:
  void SetUp() override { vqz_common::log::LogCapture::get().clear(); }
  IpcConfigFixture fixture_;
};

TEST_F(IpcLogTest, SecretsNeverReachTheLog) {
  InProcessServer server("");
  ASSERT_TRUE(server.ready());
  const std::string secret = "Plain-Secret-771";
  const std::string pin = "Pin-Secret-4821";
  ASSERT_TRUE(set_config_blocking("unlock-pin", pin));
  ASSERT_TRUE(set_permanent_password_blocking(secret).value_or(false));
  const auto storage_and_salt = get_config_blocking("permanent-password-storage-and-salt");
  const auto read_pin = get_config_blocking("unlock-pin");
  const auto salt = get_config_blocking("salt");
  const auto temporary = get_config_blocking("temporary-password");
  ASSERT_TRUE(temporary && *temporary && !(*temporary)->empty());
  // The secrets did travel: the checks below look for texts that were really there.
  ASSERT_TRUE(read_pin && *read_pin);
  EXPECT_EQ(**read_pin, pin);
  ASSERT_TRUE(salt && *salt && !(*salt)->empty());
  ASSERT_TRUE(storage_and_salt && *storage_and_salt);
  const auto [storage, stored_salt] = *split_storage_and_salt(**storage_and_salt);
  ASSERT_FALSE(storage.empty());
  ASSERT_FALSE(stored_salt.empty());
  OptionMap options{{"proxy-password", "Proxy-Secret-55"}};
  ASSERT_TRUE(set_options_blocking(options));
  ASSERT_TRUE(set_socks_blocking("socks5://127.0.0.1:1080", "u", "Socks-Secret-66"));
  const std::string log = vqz_common::log::LogCapture::get().text();
  EXPECT_NE(log.find("permanent-password updated"), std::string::npos) << log;
  EXPECT_NE(log.find("unlock-pin updated"), std::string::npos) << log;
  for (const std::string& s :
       {secret, pin, std::string("Proxy-Secret-55"), std::string("Socks-Secret-66"), **temporary,
        **salt, storage, stored_salt}) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
}

TEST_F(IpcLogTest, NonSyncDataOnTheServiceChannelIsRefusedAndLogged) {
  InProcessServer server("_service");
  ASSERT_TRUE(server.ready());
  const Data options{data::Options{StringMap{{"stop-service", "Y"}}}};
  const bool answered = run([](Data value) -> asio::awaitable<bool> {
    auto c = co_await ipc_connect(1000, "_service");
    if (!c || !co_await ipc_send(*c, value)) co_return true;
    auto reply = co_await next_timeout(*c, 1000);
    co_return reply.has_value();  // the end of the stream is an error: nothing was answered
  }(options));
  EXPECT_FALSE(answered);
  EXPECT_NE(vqz_common::config::get_option("stop-service"), "Y");
  EXPECT_NE(vqz_common::log::LogCapture::get().text().find(fmt::format(
                "Rejected non-sync data on protected _service IPC channel: postfix=_service, "
                "data_kind=Discriminant(11), peer_uid=Some({})",
                ::geteuid())),
            std::string::npos)
      << vqz_common::log::LogCapture::get().text();
}

TEST_F(IpcLogTest, RefusedPeersAreLoggedOnceWithinTheInterval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as another uid";
  auto source = std::make_shared<FakeDesktopSessionSource>();
  source->cached_uid = [] { return std::optional<std::string>("1000"); };
  InProcessServer server("_uinput_log", {}, source);
  ASSERT_TRUE(server.ready());
  const std::string path = vqz_common::config::ipc_path("_uinput_log");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  for (int i = 0; i < 10; ++i) {
    // This process runs the server on a thread, so the child sticks to plain system calls.
    ForkedProcess client([&](const std::function<void()>&) {
      if (!become_user(65534, 65534)) return 4;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return 2;
      pollfd p{fd, POLLIN, 0};
      char byte = 0;
      // Refused: the server closes the connection without a byte.
      return ::poll(&p, 1, 2000) == 1 && ::read(fd, &byte, 1) == 0 ? 0 : 1;
    });
    EXPECT_EQ(client.wait_exit(), 0);
  }
  const std::string log = vqz_common::log::LogCapture::get().text();
  EXPECT_EQ(count_of(log,
                     "Rejected unauthorized connection on protected service-scoped IPC "
                     "channel: postfix=_uinput_log, peer_uid=Some(65534), "
                     "active_uid=Some(1000)"),
            1u)
      << log;
}

}  // namespace
}  // namespace libquorvane::ipc
