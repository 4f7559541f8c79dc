#include "src/server/connection/login_path.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/fake_time_source.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;

// The `username` a peer dialled: what counts as an address, and when a login is "Offline"
// (neither an address nor this device's ID "123456789").
TEST(LoginPath, AddressesAndOfflineIds) {
  struct Case {
    std::string text;
    bool address;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", true},
      {"192.168.1.10:21118", true},
      {"0.0.0.0", true},
      {"255.255.255.255:1", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4:", false},
      {"1.2.3.4:port", false},
      {"01.2.3.4", true},
      {"2001:db8::1", true},
      {"fe80::1:2", true},
      {"[2001:db8::1]:21118", true},
      {"[2001:db8::1]", false},
      {"::1", false},  // the pattern needs a group before "::"
      {"2001:db8::1%eth0", false},
      {"host.example.com:21118", true},
      {"Host.Example.COM:1", true},
      {"rdp.internal:123456", false},
      {"host.example.com", false},
      {"localhost:22", false},  // no dot
      {"host.example.c0m:22", false},
      {"-bad.example.com:22", false},
      {"987654321", false},
      {"word", false},
      {"", false},
      {"1.2.3.4\n", false},
      {"1.2.3.4:22\nx", false},
      {std::string("1.2.3.4\0", 8), false},
      {"h\xC3\xA9.example.com:22", false},
      {"\xFF\xFE.example.com:22", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ip_or_domain_with_port(c.text), c.address) << c.text;
    EXPECT_EQ(dialled_another_device(c.text, "123456789"), !c.address) << c.text;
  }
  EXPECT_FALSE(dialled_another_device("123456789", "123456789"));
  EXPECT_TRUE(dialled_another_device("12345678", "123456789"));
  EXPECT_TRUE(dialled_another_device("", "123456789"));

  // A peer may send a username as long as a frame: the test stays linear.
  std::string long_name(4 << 20, 'a');
  long_name += ".b:1";
  EXPECT_FALSE(is_ip_or_domain_with_port(long_name));
  std::string long_v6;
  for (int i = 0; i < 200000; ++i) long_v6 += "abcd:";
  EXPECT_FALSE(is_ip_or_domain_with_port(long_v6));
}

TEST(LoginPath, PortForwardTargets) {
  struct Case {
    std::string host;
    int port;
    std::string address;
    bool rdp;
  };
  const std::vector<Case> cases = {
      {"RDP", 0, "localhost:3389", true}, {"RDP", 3390, "RDP:3390", false},
      {"rdp", 0, "rdp:0", false},         {"", 8080, "localhost:8080", false},
      {"", 0, "localhost:0", false},      {"10.0.0.5", 22, "10.0.0.5:22", false},
      {"::1", 22, "::1:22", false},       {"host", -1, "host:-1", false},
  };
  for (const Case& c : cases) {
    vqz::PortForward pf;
    pf.host = c.host;
    pf.port = c.port;
    const PortForwardTarget t = port_forward_target(pf);
    EXPECT_EQ(t, (PortForwardTarget{c.address, c.rdp})) << c.host << " " << c.port;
    EXPECT_EQ(pf.host + ":" + std::to_string(pf.port), c.address);
  }
}

TEST(LoginPath, TrustedDevicesSwitchAndMillisecondClock) {
  EXPECT_TRUE(trusted_devices_enabled_value(""));
  EXPECT_TRUE(trusted_devices_enabled_value("Y"));
  EXPECT_TRUE(trusted_devices_enabled_value("n"));
  EXPECT_FALSE(trusted_devices_enabled_value("N"));

  using tp = std::chrono::system_clock::time_point;
  base::FakeClock clock(tp(std::chrono::milliseconds(1'767'225'600'123)));
  EXPECT_EQ(unix_time_ms(clock), 1'767'225'600'123);
  clock.advance(1999us);
  EXPECT_EQ(unix_time_ms(clock), 1'767'225'600'124);
  EXPECT_EQ(unix_time_ms(base::FakeClock(tp(-1s))), 0);
  EXPECT_GT(unix_time_ms(), 1'700'000'000'000);
}

// Services by ID: true for one that belongs to a user session.
struct FakeOwners final : TerminalServiceOwners {
  std::map<std::string, bool, std::less<>> services;
  int lookups = 0;
  std::optional<bool> belongs_to_user_session(std::string_view id) override {
    ++lookups;
    auto it = services.find(id);
    if (it == services.end()) return std::nullopt;
    return it->second;
  }
};

// A persistent service kept for the peer that made it: another peer id is refused.
struct PeerOwners final : TerminalServiceOwners {
  std::optional<bool> belongs_to_user_session(std::string_view) override { return false; }
  bool made_by_another_peer(std::string_view id, std::string_view peer) override {
    return id == "kept" && peer != "111";
  }
};

TEST(LoginPath, TerminalOwnerCheckRefusesAnotherPeersPersistentService) {
  PeerOwners owners;
  for (auto [peer, go_on] : {std::pair<std::string, bool>{"111", true}, {"222", false}}) {
    asio::io_context context;
    FakeTimeSource time;
    bool token = false;
    std::vector<std::string> sent;
    TerminalOwnerLogin login{true,
                             "kept",
                             "10.0.0.8",
                             42,
                             &token,
                             [&](std::string text) -> asio::awaitable<void> {
                               sent.push_back(std::move(text));
                               co_return;
                             },
                             peer};
    std::optional<bool> result;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          result = co_await check_terminal_service_owner(login, owners, time);
        },
        asio::detached);
    context.run_for(50ms);
    if (!go_on) {
      time.advance(1s);
      context.restart();
      context.run_for(50ms);
      EXPECT_EQ(sent, std::vector<std::string>{"Terminal service user mismatch detected."});
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(result, std::optional<bool>(go_on)) << peer;
  }
}

TEST(LoginPath, TerminalOwnerCheckRefusesAUserSessionServiceOnce) {
  using vqz_common::log::LogCapture;
  FakeOwners owners;
  owners.services = {{"system", false}, {"user", true}};
  struct Case {
    bool is_terminal;
    std::string service;
    bool go_on;
  };
  for (const Case& c : std::vector<Case>{{false, "user", true},
                                         {true, "missing", true},
                                         {true, "system", true},
                                         {true, "user", false}}) {
    asio::io_context context;
    FakeTimeSource time;
    bool token = false;
    std::vector<std::string> sent;
    TerminalOwnerLogin login{c.is_terminal,
                             c.service,
                             "10.0.0.8",
                             42,
                             &token,
                             [&](std::string text) -> asio::awaitable<void> {
                               sent.push_back(std::move(text));
                               co_return;
                             },
                             {}};
    std::optional<bool> result;
    LogCapture::get().clear();
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          result = co_await check_terminal_service_owner(login, owners, time);
        },
        asio::detached);
    context.run_for(50ms);
    if (!c.go_on) {
      // The refusal is sent at once and the login stops only after a second.
      EXPECT_FALSE(result.has_value());
      EXPECT_EQ(sent, std::vector<std::string>{"Terminal service user mismatch detected."});
      EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                                  "Terminal service user mismatch: ip=10.0.0.8 conn_id=42 "
                                  "service_is_user=true has_service_token=false. The service ID "
                                  "may have been manually changed in the configuration, causing "
                                  "validation to fail."),
                1u);
      time.advance(999ms);
      context.restart();
      context.run_for(20ms);
      EXPECT_FALSE(result.has_value());
      time.advance(1ms);
      context.restart();
      context.run_for(50ms);
    }
    ASSERT_EQ(result, std::optional<bool>(c.go_on)) << c.service;
    EXPECT_EQ(token, c.is_terminal) << c.service;
    if (c.go_on) {
      EXPECT_TRUE(sent.empty());
    }

    // A second login on the same connection does not repeat the check.
    const int lookups = owners.lookups;
    result.reset();
    context.restart();
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          result = co_await check_terminal_service_owner(login, owners, time);
        },
        asio::detached);
    context.run_for(50ms);
    EXPECT_EQ(result, std::optional<bool>(true));
    EXPECT_EQ(owners.lookups, lookups);
  }
}

}  // namespace
}  // namespace libquorvane::server::connection
