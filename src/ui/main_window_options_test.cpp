// unit
#include "src/ui/main_window_options.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "src/ipc/ipc_requests.h"
#include "src/ipc/ipc_server_fixture.h"

namespace libquorvane::ui {
namespace {

namespace config = vqz_common::config;
using ipc::Data;
using ui_interface::OptionMap;
using namespace std::chrono_literals;

// The window's effects as the composition root builds them: the map goes to the server over
// the main channel.
class IpcPushEffects final : public ui_interface::UiOptionEffects {
 public:
  bool installed_location() override { return false; }
  void uninstall_service() override {}
  void install_service() override {}
  void restart_audio_service() override {}
  void push_options(const OptionMap& options) override { (void)ipc::set_options_blocking(options); }
};

// A main-channel server that records every value, answers the proxy question with `socks` and
// confirms option maps as the server does.
class RecordingServer {
 public:
  explicit RecordingServer(std::optional<config::Socks5Server> socks = std::nullopt)
      : endpoint_("",
                  ipc::testing::answering([this, socks](const Data& value) -> std::optional<Data> {
                    std::lock_guard lock(mutex_);
                    seen_.push_back(value);
                    arrived_.notify_all();
                    if (const auto* asked = value.get<ipc::data::Socks>(); asked && !asked->value)
                      return Data{ipc::data::Socks{socks}};
                    // The server confirms a new option map with an empty one.
                    if (const auto* set = value.get<ipc::data::Options>(); set && set->value)
                      return Data{ipc::data::Options{}};
                    return std::nullopt;
                  })) {}
  bool ready() const { return endpoint_.ready(); }
  // What arrived once `count` values have (a value told without an answer may still be on its
  // way when the request returns), or after 5 s.
  std::vector<Data> seen(std::size_t count) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, 5s, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Data> seen_;
  ipc::testing::InProcessEndpoint endpoint_;
};

class MainWindowOptionsTest : public ::testing::Test {
 protected:
  CachedMainWindowOptions options(MainWindowOptionsDeps deps = {}) {
    deps.state = &state_;
    deps.effects = &effects_;
    return CachedMainWindowOptions(std::move(deps));
  }
  ipc::testing::IpcConfigFixture fixture_;
  ui_interface::UiState state_;
  IpcPushEffects effects_;
};

TEST(MainWindowOptionsAddress, TestedAddressCompletesThePort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4", "1.2.3.4:0"},
      {"rs.example.org", "rs.example.org:0"},
      {"rs.example.org:21116", "rs.example.org:21116"},
      {"fe80::1", "[fe80::1]:0"},
      {"[fe80::1]:21116", "[fe80::1]:21116"},
      {"::1", "::1"},  // not the IPv6 pattern: tested as it is
      {"", ":0"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(CachedMainWindowOptions::server_test_address(in), out) << in;
}

TEST_F(MainWindowOptionsTest, ValidServerTextsFromTheResolver) {
  auto o = options();
  // Only numeric addresses and /etc/hosts: no traffic leaves the machine.
  EXPECT_EQ(o.test_if_valid_server("127.0.0.1", false), "");
  EXPECT_EQ(o.test_if_valid_server("127.0.0.1:21116", false), "");
  EXPECT_EQ(o.test_if_valid_server("fe80::1", false), "");
  EXPECT_EQ(o.test_if_valid_server("[::1]:21116", false), "");
  EXPECT_EQ(o.test_if_valid_server("localhost", false), "");
  // "::1" splits into host ":" and port "1": the look-up's error comes back.
  EXPECT_NE(o.test_if_valid_server("::1", false), "");
  EXPECT_EQ(o.test_if_valid_server("127.0.0.1:notaport", false), "invalid port value");
  EXPECT_EQ(o.test_if_valid_server("127.0.0.1:99999", false), "invalid port value");
  EXPECT_EQ(o.test_if_valid_server("127.0.0.1:", false), "invalid port value");
}

TEST_F(MainWindowOptionsTest, ThroughAProxyTheAddressIsOnlyParsed) {
  auto o = options({.look_up = [](const std::string&, const std::string&) {
    ADD_FAILURE() << "a proxy target must not be resolved";
    return std::string();
  }});
  config::set_socks(config::Socks5Server{"127.0.0.1:1080", "", ""});
  EXPECT_EQ(o.test_if_valid_server("name.that.does.not.resolve", true), "");
  EXPECT_EQ(o.test_if_valid_server("fe80::1", true), "");
  EXPECT_EQ(o.test_if_valid_server("host:notaport", true), "invalid port value");
  EXPECT_EQ(o.test_if_valid_server("host:70000", true), "invalid port value");
}

TEST_F(MainWindowOptionsTest, AHangingLookUpIsGivenUp) {
  // The look-up never finishes until the test lets it: the window's thread must come back.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto o =
      options({.lookup_limit = 50ms, .look_up = [released](const std::string&, const std::string&) {
                 released.wait();
                 return std::string();
               }});
  EXPECT_EQ(o.test_if_valid_server("slow.example", false), "The name look-up took too long");
  release->set_value();
  // A look-up that answers in time is taken.
  auto quick = options({.look_up = [](const std::string& host, const std::string& port) {
    return host + "|" + port;
  }});
  EXPECT_EQ(quick.test_if_valid_server("fe80::1", false), "fe80::1|0");
}

TEST_F(MainWindowOptionsTest, ServerOptionsGoWholeToTheServer) {
  RecordingServer server;
  ASSERT_TRUE(server.ready());
  auto o = options();
  o.set_options({{"b", "2"}, {"a", "1"}, {"empty", ""}});
  EXPECT_EQ(o.get_options(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(o.get_option("a"), "1");
  EXPECT_EQ(o.get_option("empty"), "");
  o.set_option("c", "3");
  o.set_option("a", "");
  EXPECT_EQ(o.get_options(), (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));
  const auto seen = server.seen(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (Data{ipc::data::Options{OptionMap{{"a", "1"}, {"b", "2"}}}}));
  EXPECT_EQ(seen[1], (Data{ipc::data::Options{OptionMap{{"a", "1"}, {"b", "2"}, {"c", "3"}}}}));
  EXPECT_EQ(seen[2], (Data{ipc::data::Options{OptionMap{{"b", "2"}, {"c", "3"}}}}));
}

TEST_F(MainWindowOptionsTest, OptionsComeOutInByteOrder) {
  auto o = options();
  OptionMap map;
  for (std::string key : {"z", "B", "a", "\xc3\xa9", "A", "b1", "b"}) map[key] = "v";
  state_.replace_options(map);
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.get_options()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "a", "b", "b1", "z", "\xc3\xa9"}));
}

TEST_F(MainWindowOptionsTest, ProxySettingsAskTheServer) {
  {
    RecordingServer server(config::Socks5Server{"127.0.0.1:1080", "user", "secret"});
    ASSERT_TRUE(server.ready());
    auto o = options();
    EXPECT_EQ(o.get_socks(), (std::vector<std::string>{"127.0.0.1:1080", "user", "secret"}));
    o.set_socks("10.0.0.1:1080", "u", "p");
    const auto seen = server.seen(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Data{ipc::data::Socks{config::Socks5Server{"10.0.0.1:1080", "u", "p"}}}));
  }
  RecordingServer none;
  ASSERT_TRUE(none.ready());
  EXPECT_EQ(options().get_socks(), std::vector<std::string>{});
}

TEST_F(MainWindowOptionsTest, LocalBuiltinAndFixedSettings) {
  auto o = options();
  o.set_local_option("lang", "pt");
  EXPECT_EQ(o.get_local_option("lang"), "pt-br");
  o.set_local_option("theme", "dark");
  EXPECT_EQ(config::get_local_option("theme"), "dark");
  o.set_local_option("theme", "");
  EXPECT_EQ(o.get_local_option("theme"), "");

  config::builtin_settings().insert("hide-help-cards", "Y");
  EXPECT_EQ(o.get_builtin_option("hide-help-cards"), "Y");
  EXPECT_EQ(o.get_builtin_option("absent"), "");

  config::override_local_settings().insert("local-only", "x");
  config::override_display_settings().insert("view-only", "x");
  config::override_settings().insert("server-only", "x");
  for (const char* key : {"local-only", "view-only", "server-only"})
    EXPECT_TRUE(o.is_option_fixed(key)) << key;
  EXPECT_FALSE(o.is_option_fixed("theme"));

  config::custom_client_settings().insert("disable-ab", "Y");
  config::custom_client_settings().insert("disable-account", "y");
  config::custom_client_settings().insert("disable-settings", "Y ");
  EXPECT_TRUE(o.is_disable_ab());
  EXPECT_FALSE(o.is_disable_account());
  EXPECT_FALSE(o.is_disable_settings());
  EXPECT_FALSE(o.is_disable_installation());
}

TEST_F(MainWindowOptionsTest, PeerOptionsAreRewrittenEveryTime) {
  auto o = options();
  const auto path = config::peer_config_path("123456789");
  // A peer without a file gets one, even for a removal.
  o.set_peer_option("123456789", "view-style", "");
  ASSERT_TRUE(std::filesystem::exists(path));
  o.set_peer_option("123456789", "view-style", "adaptive");
  EXPECT_EQ(o.get_peer_option("123456789", "view-style"), "adaptive");
  EXPECT_EQ(o.get_peer_option("123456789", "absent"), "");
  o.set_peer_option("123456789", "view-style", "");
  EXPECT_EQ(o.get_peer_option("123456789", "view-style"), "");
  std::filesystem::remove(path);
  o.set_peer_option("123456789", "view-style", "");
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(o.get_peer_option("123456789", "view-style"), "");
}

}  // namespace
}  // namespace libquorvane::ui
