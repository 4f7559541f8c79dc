// ctest-label: integration
#include "src/auth_2fa/service_setup_host.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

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

// Answers the "Config" request of a main channel from a table; any other request (and every name
// not in the table) is left unanswered and its connection closed.
asio::awaitable<void> answer_config(ipc::IpcConnection connection,
                                    std::map<std::string, std::string> items) {
  auto frame = co_await connection.next_frame();
  if (!frame || !*frame) co_return;
  auto value = ipc::decode_data(std::string((*frame)->begin(), (*frame)->end()));
  if (!value) co_return;
  const auto* asked = value->get<ipc::data::Config>();
  if (!asked) co_return;
  auto it = items.find(asked->value.first);
  if (it == items.end()) co_return;
  auto text =
      ipc::encode_data(ipc::Data{ipc::data::Config{ipc::ConfigItem{it->first, it->second}}});
  co_await connection.send_frame(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ipc::testing::InProcessEndpoint::Serve config_answers(std::map<std::string, std::string> items) {
  return [items = std::move(items)](ipc::IpcConnection connection) {
    return answer_config(std::move(connection), items);
  };
}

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
    std::optional<ipc::testing::InProcessEndpoint> server;
    if (c.server) {
      server.emplace("", config_answers(*c.server));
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
