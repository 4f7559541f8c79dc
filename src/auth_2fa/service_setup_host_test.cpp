// ctest-label: integration
#include "src/auth_2fa/service_setup_host.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "src/ipc/data/data.h"
#include "src/ipc/ipc_connection.h"
#include "src/ipc/ipc_server.h"
#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::auth_2fa {
namespace {

namespace cfg = vqz_common::config;
namespace ipc = libquorvane::ipc;
namespace asio = boost::asio;

// A main channel on a thread of this process that answers "Config" requests from a table and
// leaves every other request (and every name not in the table) unanswered.
class ConfigServer {
 public:
  explicit ConfigServer(std::map<std::string, std::string> items) : items_(std::move(items)) {
    thread_ = std::thread([this] {
      asio::co_spawn(io_, serve(), asio::detached);
      io_.run();
    });
    ready_ = ipc::testing::wait_for_endpoint("");
  }
  ~ConfigServer() {
    io_.stop();
    thread_.join();
  }
  bool ready() const { return ready_; }

 private:
  asio::awaitable<void> serve() {
    auto listener = co_await ipc::ipc_server_start("");
    if (!listener) co_return;
    for (;;) {
      auto socket = co_await ipc::ipc_listener_accept(*listener);
      if (!socket) continue;
      asio::co_spawn(io_, answer(ipc::IpcConnection(std::move(*socket))), asio::detached);
    }
  }
  asio::awaitable<void> answer(ipc::IpcConnection connection) {
    auto frame = co_await connection.next_frame();
    if (!frame || !*frame) co_return;
    auto value = ipc::decode_data(std::string((*frame)->begin(), (*frame)->end()));
    if (!value) co_return;
    const auto* asked = value->get<ipc::data::Config>();
    if (!asked) co_return;
    auto it = items_.find(asked->value.first);
    if (it == items_.end()) co_return;
    auto text =
        ipc::encode_data(ipc::Data{ipc::data::Config{ipc::ConfigItem{it->first, it->second}}});
    co_await connection.send_frame(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  std::map<std::string, std::string> items_;
  asio::io_context io_;
  std::thread thread_;
  bool ready_ = false;
};

class GetIdViaIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::set_id("111111111");
    cfg::set_salt("localsalt");
    cfg::set_key_confirmed(true);
  }
  ipc::testing::IpcConfigFixture fixture_;
};

TEST_F(GetIdViaIpc, TheServiceIdWinsAndItsSaltAndIdAreStoredHere) {
  struct Case {
    std::optional<std::map<std::string, std::string>> server;  // none: no service at all
    std::string id, stored_id, salt;
    bool confirmed;
  } cases[] = {
      {std::nullopt, "111111111", "111111111", "localsalt", true},
      {{{{"id", "987654321"}, {"salt", "pepper"}}}, "987654321", "987654321", "pepper", false},
      {{{{"id", "111111111"}, {"salt", "pepper"}}}, "111111111", "111111111", "pepper", true},
      {{{{"id", "987654321"}}}, "987654321", "987654321", "localsalt", false},
      {{{{"id", ""}, {"salt", "pepper"}}}, "111111111", "111111111", "localsalt", true},
      {{{{"salt", "pepper"}}}, "111111111", "111111111", "localsalt", true},
  };
  for (const auto& c : cases) {
    SetUp();
    std::optional<ConfigServer> server;
    if (c.server) {
      server.emplace(*c.server);
      ASSERT_TRUE(server->ready());
    }
    ServiceSetupHost host({});
    EXPECT_EQ(host.device_id(), c.id);
    EXPECT_EQ(cfg::get_id(), c.stored_id);
    EXPECT_EQ(cfg::get_salt(), c.salt) << c.id;
    EXPECT_EQ(cfg::get_key_confirmed(), c.confirmed) << c.id;
  }
}

TEST_F(GetIdViaIpc, TheWindowCacheIsHandedIn) {
  int refreshes = 0;
  ServiceSetupHost host(
      {[](const std::string& key) { return key == "2fa" ? "x" : ""; }, [&] { ++refreshes; }});
  EXPECT_EQ(host.cached_option("2fa"), "x");
  EXPECT_EQ(host.cached_option("bot"), "");
  host.refresh_cached_options();
  EXPECT_EQ(refreshes, 1);
  ServiceSetupHost bare({});
  EXPECT_EQ(bare.cached_option("2fa"), "");
  bare.refresh_cached_options();
}

}  // namespace
}  // namespace libquorvane::auth_2fa
