// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/core_main/one_shot_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config_file.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "src/core_main/deploy.h"
#include "src/core_main/one_shot.h"
#include "src/ipc/ipc_client.h"
#include "src/ipc/ipc_server_fixture.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::core_main {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The running server's main channel as "--set-id" meets it: its ID, salt (unanswered while
// empty) and list of rendezvous servers, and what it was told.
struct MainChannel {
  std::mutex mutex;
  std::vector<ipc::Data> seen;
  std::string servers;
  std::string salt;
};

asio::awaitable<void> serve(ipc::IpcConnection connection, MainChannel& channel) {
  for (;;) {
    auto next = co_await ipc::ipc_next(connection);
    if (!next || !*next) co_return;
    std::string servers;
    std::string salt;
    {
      std::lock_guard lock(channel.mutex);
      channel.seen.push_back(**next);
      servers = channel.servers;
      salt = channel.salt;
    }
    const auto* config = (*next)->get<ipc::data::Config>();
    if (!config || config->value.second) continue;
    const std::string& name = config->value.first;
    const std::string value = name == "id"                   ? "old-id-9"
                              : name == "salt"               ? salt
                              : name == "rendezvous_servers" ? servers
                                                             : "";
    if (value.empty()) continue;
    // Named: g++ 12 frees a braced temporary of a co_await expression twice.
    const ipc::Data answer{ipc::data::Config{ipc::ConfigItem{name, value}}};
    (void)co_await ipc::ipc_send(connection, answer);
  }
}

std::vector<std::string> names_seen(MainChannel& channel) {
  std::lock_guard lock(channel.mutex);
  std::vector<std::string> names;
  for (const auto& value : channel.seen) {
    if (const auto* config = value.get<ipc::data::Config>()) {
      names.push_back(config->value.first +
                      (config->value.second ? "=" + *config->value.second : ""));
    }
  }
  return names;
}

// An API whose every request answers with an empty text.
ApiAccess silent_api() {
  return ApiAccess{[] { return base::Result<std::string>(std::string()); },
                   [](const std::string&, const std::string&, const std::string&) {
                     return base::Result<std::string>(std::string());
                   }};
}

TEST(SetId, TheCommandChangesTheIdAtTheServersAndABadOneCausesNoTraffic) {
  ipc::testing::IpcConfigFixture fixture;
  auto rendezvous = test_rendezvous::TestRendezvousProcess::start({"--register=ok"});
  ASSERT_TRUE(rendezvous) << rendezvous.error().message();
  MainChannel channel;
  channel.servers = rendezvous->address("rendezvous");
  ipc::testing::InProcessEndpoint server(
      "", [&channel](ipc::IpcConnection c) { return serve(std::move(c), channel); });
  ASSERT_TRUE(server.ready()) << server.failure();

  auto link = make_service_link(vqz_common::transport::test_connector());
  ApiAccess api = silent_api();
  std::ostringstream out;
  Context ctx{*link, api, out, [] { return true; }};
  auto set_id = [&](const std::string& id) {
    out.str("");
    {
      std::lock_guard lock(channel.mutex);
      channel.seen.clear();
    }
    auto status = run_one_shot({"--set-id", id}, ctx);
    EXPECT_TRUE(status) << status.error().message();
    return out.str();
  };

  for (const std::string bad : {"abc", "9abcdef", "ab cdef"}) {
    EXPECT_EQ(set_id(bad), "Invalid format\n");
    // Only the current ID (and salt) was asked for; neither the servers nor a new ID.
    EXPECT_EQ(names_seen(channel), (std::vector<std::string>{"id", "salt"})) << bad;
  }
  EXPECT_EQ(rendezvous->count_events("register-pk", 300ms), 0u);

  EXPECT_EQ(set_id("newid01"), "Done!\n");
  auto event = rendezvous->wait_event("register-pk newid01");
  ASSERT_TRUE(event);
  EXPECT_NE(event->find("result=OK old_id=old-id-9"), std::string::npos) << *event;
  const std::vector<std::string> expected{"id", "salt", "rendezvous_servers", "id=newid01"};
  for (int i = 0; i < 500 && names_seen(channel).size() < expected.size(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(names_seen(channel), expected);
}

// "--get-id" takes the server's salt over, but never under a stored password hash: that hash
// was made with the local salt, and another one would leave no password that matches it.
TEST(GetId, TheServersSaltIsAdoptedOnlyWhereNoPasswordHashDependsOnTheLocalOne) {
  namespace cfg = vqz_common::config;
  for (const bool with_password : {true, false}) {
    SCOPED_TRACE(with_password ? "hashed password stored" : "no password stored");
    ipc::testing::IpcConfigFixture fixture;
    MainChannel channel;
    channel.salt = "servicesalt23456789abcdefghijkmn";
    ipc::testing::InProcessEndpoint server(
        "", [&channel](ipc::IpcConnection c) { return serve(std::move(c), channel); });
    ASSERT_TRUE(server.ready()) << server.failure();
    if (with_password) {
      ASSERT_TRUE(cfg::set_permanent_password("local-secret"));
    }
    const auto [storage, local_salt] = cfg::get_permanent_password_storage_and_salt();

    auto link = make_service_link(vqz_common::transport::test_connector());
    ApiAccess api = silent_api();
    std::ostringstream out;
    Context ctx{*link, api, out, [] { return false; }};
    auto status = run_one_shot({"--get-id"}, ctx);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(out.str(), "old-id-9\n");

    const auto [storage_after, salt_after] = cfg::get_permanent_password_storage_and_salt();
    EXPECT_EQ(storage_after, storage);
    EXPECT_EQ(salt_after, with_password ? local_salt : channel.salt);
  }
}

// A main channel that answers a request for the options with `served` (no map when none).
asio::awaitable<void> answer_options(ipc::IpcConnection connection,
                                     std::optional<ipc::StringMap> served) {
  auto next = co_await ipc::ipc_next(connection);
  if (!next || !*next || !(*next)->get<ipc::data::Options>()) co_return;
  const ipc::Data answer{ipc::data::Options{std::move(served)}};
  (void)co_await ipc::ipc_send(connection, answer);
}

// "--option KEY" reads the running server's options: without a server, or with one that sends
// no options, the request's error is printed, and this process's own options are neither shown
// in their place nor replaced by the server's.
TEST(OptionCommand, TheValueIsTheServersAndNothingIsStoredHere) {
  namespace cfg = vqz_common::config;
  ipc::testing::IpcConfigFixture fixture;
  cfg::set_option("key", "local");
  const auto own_options = [] { return base::read_file(cfg::config_path("2")).value_or(""); };
  const std::string stored = own_options();
  ASSERT_NE(stored.find("local"), std::string::npos);

  auto link = make_service_link(vqz_common::transport::test_connector());
  ApiAccess api = silent_api();
  std::ostringstream out;
  Context ctx{*link, api, out, [] { return true; }};
  auto option = [&](const std::string& key) {
    out.str("");
    auto status = run_one_shot({"--option", key}, ctx);
    EXPECT_TRUE(status) << status.error().message();
    return out.str();
  };

  const std::string missing = std::error_code(ENOENT, std::generic_category()).message();
  EXPECT_EQ(option("key"), missing + "\n");
  struct Case {
    std::string what;
    std::optional<cfg::StringMap> served;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"no options", std::nullopt, "The server did not send its options\n"},
      {"the server's map", cfg::StringMap{{"key", "served"}, {"other", "x"}}, "served\n"},
  };
  for (const auto& c : cases) {
    ipc::testing::InProcessEndpoint server("", [served = c.served](ipc::IpcConnection connection) {
      return answer_options(std::move(connection), served);
    });
    ASSERT_TRUE(server.ready()) << server.failure();
    EXPECT_EQ(option("key"), c.printed) << c.what;
    EXPECT_EQ(cfg::get_option("key"), "local") << c.what;
    EXPECT_EQ(cfg::get_option("other"), "") << c.what;
    EXPECT_EQ(own_options(), stored) << c.what;
  }
}

}  // namespace
}  // namespace libquorvane::core_main
