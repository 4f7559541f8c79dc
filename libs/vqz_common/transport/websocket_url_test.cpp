#include "libs/vqz_common/transport/websocket_url.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/rendezvous_servers.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "libs/vqz_common/transport/proxy_test_support.h"

namespace vqz_common::transport {
namespace {

class WebSocketUrl : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    config::set_fixed_rendezvous_server("");
    config::set_option("allow-websocket", "Y");
  }
  void TearDown() override {
    config::set_fixed_rendezvous_server("");
    ConfigFixture::TearDown();
  }
};

TEST_F(WebSocketUrl, DefaultMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"203.0.113.5:21116", "ws://203.0.113.5:21118"},
      {"203.0.113.5:21115", "ws://203.0.113.5:21118"},
      {"203.0.113.5:21117", "ws://203.0.113.5:21119"},
      {"[2001:db8::1]:21116", "ws://[2001:db8::1]:21118"},
      {"2001:db8::1", "2001:db8::1"},
      {"srv1:21116", "ws://srv1/ws/id"},
      {"srv1", "srv1"},
      {"", ""},
      {"ws://10.0.0.1:21118", "ws://10.0.0.1:21118"},
      {"wss://srv1/ws/id", "wss://srv1/ws/id"},
      {"WS://srv1", "WS://srv1"},
      {"srv1:0", "srv1:0"},
      {"srv1:-5", "srv1:-5"},
      {"srv1:abc", "srv1:abc"},
      {"a:b:c", "a:b:c"},
      {"srv1:70000", "ws://srv1/ws/relay"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(websocket_url(in), out) << in;
}

TEST_F(WebSocketUrl, OnlyExactlyYSwitchesItOn) {
  for (const char* value : {"y", "Yes", "N", ""}) {
    config::set_option("allow-websocket", value);
    EXPECT_EQ(websocket_url("203.0.113.5:21116"), "203.0.113.5:21116") << value;
  }
}

TEST_F(WebSocketUrl, IdPortComesFromTheRendezvousServer) {
  config::set_fixed_rendezvous_server("idhost:30000");
  EXPECT_EQ(websocket_url("203.0.113.5:29999"), "ws://203.0.113.5:30002");
  EXPECT_EQ(websocket_url("203.0.113.5:30000"), "ws://203.0.113.5:30002");
  EXPECT_EQ(websocket_url("203.0.113.5:30001"), "ws://203.0.113.5:30003");
  config::set_fixed_rendezvous_server("idhost");
  EXPECT_EQ(websocket_url("203.0.113.5:21116"), "ws://203.0.113.5:21118");
}

TEST_F(WebSocketUrl, SchemeFollowsTheApiServer) {
  config::set_option("api-server", "https://api.example");
  EXPECT_EQ(websocket_url("srv1:21117"), "wss://srv1/ws/relay");
  config::set_option("api-server", "HTTPS://api.example");
  EXPECT_EQ(websocket_url("srv1:21117"), "ws://srv1/ws/relay");
  config::set_option("api-server", "https");
  EXPECT_EQ(websocket_url("srv1:21116"), "wss://srv1/ws/id");
}

TEST_F(WebSocketUrl, ConfiguredServersAndTheDomain) {
  config::set_fixed_rendezvous_server("srv1:21116");
  config::set_option("relay-server", "relay1:21117");
  const std::string_view domain = "remote.example";
  EXPECT_EQ(websocket_url("srv1:21116", domain), "wss://remote.example/ws/id");
  EXPECT_EQ(websocket_url("SRV1:21116", domain), "wss://remote.example/ws/id");
  EXPECT_EQ(websocket_url("relay1:21117", domain), "wss://remote.example/ws/relay");
  EXPECT_EQ(websocket_url("198.51.100.7:21117", domain), "ws://198.51.100.7:21119");
  EXPECT_TRUE(is_configured_server("Relay1", "relay1:21117"));
  EXPECT_FALSE(is_configured_server("other", "relay1:21117"));

  config::set_option("websocket-port", "8080");
  EXPECT_EQ(websocket_url("relay1:21117"), "ws://relay1:8080/ws/relay");
  EXPECT_EQ(websocket_url("other:21117"), "ws://other/ws/relay");
  auto& capture = testing::LogCapture::get();
  capture.take();
  for (const char* bad : {"0", "65536", "80a"}) {
    config::set_option("websocket-port", bad);
    EXPECT_EQ(websocket_url("relay1:21117"), "ws://relay1/ws/relay") << bad;
  }
  // One warning a minute, whatever the number of calls.
  auto warnings = testing::matching(capture.take(), "Ignoring invalid websocket-port");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Ignoring invalid websocket-port: 0");
}

TEST(SplitHostPort, Forms) {
  using P = std::optional<std::pair<std::string, std::int32_t>>;
  EXPECT_EQ(split_host_port("[2001:db8::1]:21116"), (P{{"[2001:db8::1]", 21116}}));
  EXPECT_EQ(split_host_port("h:+7"), (P{{"h", 7}}));
  EXPECT_EQ(split_host_port("h:70000"), (P{{"h", 70000}}));
  EXPECT_EQ(split_host_port("2001:db8::1"), P{});
  EXPECT_EQ(split_host_port("h:99999999999"), P{});
  EXPECT_EQ(split_host_port("h:"), P{});
}

// Server addresses come from settings and from the ID server's answers: one of any length is
// split, not a crash.
TEST(SplitHostPort, TakesATextOfAnyLength) {
  using P = std::optional<std::pair<std::string, std::int32_t>>;
  std::string groups;
  for (int i = 0; i < 200000; ++i) groups += "a:";
  EXPECT_EQ(split_host_port("[" + groups + "b]:21116"), (P{{"[" + groups + "b]", 21116}}));
  EXPECT_EQ(split_host_port(groups + "b"), P{});
  EXPECT_EQ(split_host_port("1.2.3.4:" + std::string(400000, '7')), P{});
}

}  // namespace
}  // namespace vqz_common::transport
