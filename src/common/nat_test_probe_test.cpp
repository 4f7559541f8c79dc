// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/common/nat_test_probe.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "libs/vqz_common/config/config2.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/proxy_settings.h"
#include "libs/vqz_common/transport/connect_test_support.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "src/common/rendezvous_link_test_support.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::common {
namespace {

using libquorvane::testing::LogCapture;
using libquorvane::testing::run_async;
using test_rendezvous::TestRendezvousProcess;
namespace config = vqz_common::config;

class NatTest : public config::testing::ConfigFixture {
 protected:
  TestRendezvousProcess start_server(std::vector<std::string> args) {
    auto server = TestRendezvousProcess::start(std::move(args));
    EXPECT_TRUE(server) << (server ? "" : server.error().message());
    if (!server) return TestRendezvousProcess();
    config::set_option("custom-rendezvous-server", server->address("rendezvous"));
    return std::move(*server);
  }

  const vqz_common::transport::Connector connector_;
  NatTestRunner nat_{connector_};
};

TEST_F(NatTest, EqualPortsGiveAsymmetricAndDifferentPortsSymmetric) {
  struct Case {
    const char* nat;
    vqz::NatType type;
  };
  for (const Case& c :
       {Case{"answer", vqz::NatType::ASYMMETRIC}, Case{"symmetric", vqz::NatType::SYMMETRIC}}) {
    SCOPED_TRACE(c.nat);
    config::set_nat_type(0);
    // The server starts a key exchange on both links; the test skips it.
    auto server = start_server({std::string("--nat=") + c.nat, "--kx=v1"});
    LogCapture::get().take();
    auto result = run_async(test_nat(connector_, 2000));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(*result);
    EXPECT_EQ(config::get_nat_type(), static_cast<int>(c.type));
    EXPECT_EQ(config::get_option("local-ip-addr"), "127.0.0.1");
    // Both requests left from the same local port, in the clear, with the serial.
    auto first = server.wait_event("nat-request main");
    auto second = server.wait_event("nat-request nat2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->substr(first->find("port=")), second->substr(second->find("port=")));
    EXPECT_NE(first->find("serial=" + std::to_string(config::get_serial()) + " plain"),
              std::string::npos)
        << *first;
    auto logs = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(logs, "Testing nat ..."), 1u);
    EXPECT_EQ(LogCapture::count(logs, "Got nat response from"), 2u);
    EXPECT_EQ(LogCapture::count(
                  logs, std::string("Tested nat type: ") + std::string(vqz::enum_name(c.type))),
              1u);
  }
}

TEST_F(NatTest, AMissingAnswerLeavesTheTypeUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::size_t requests;  // how many of the two steps reached the server
  };
  for (const Case& c : {Case{{"--nat=first-only"}, 2}, Case{{"--nat=other"}, 2},
                        Case{{"--nat=extra-key-exchange"}, 1}, Case{{"--kx=silent"}, 0},
                        // An answer past an ID server's frame size is refused unread.
                        Case{{"--nat=oversized"}, 1}}) {
    SCOPED_TRACE(c.args.front());
    config::set_nat_type(0);
    config::set_option("local-ip-addr", "");
    auto server = start_server(c.args);
    auto result = run_async(test_nat(connector_, 300));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(*result);
    EXPECT_EQ(config::get_nat_type(), 0);
    EXPECT_EQ(config::get_option("local-ip-addr"), "127.0.0.1");
    EXPECT_EQ(server.count_events("nat-request", std::chrono::milliseconds(100)), c.requests);
  }
}

TEST_F(NatTest, AClosedSecondPortEndsTheTestWithTheConnectError) {
  auto server = start_server({"--nat2=closed"});
  auto result = run_async(test_nat(connector_, 2000));
  ASSERT_FALSE(result);
  EXPECT_EQ(config::get_nat_type(), 0);
  // Step 0 already wrote the local address.
  EXPECT_EQ(config::get_option("local-ip-addr"), "127.0.0.1");
}

TEST_F(NatTest, TheNextNonKeyExchangeMessageSkipsOneKeyExchange) {
  // --kx=v1 sends one KeyExchange on accept; --nat=extra-key-exchange a second before its answer.
  for (bool two : {false, true}) {
    SCOPED_TRACE(two);
    auto server = start_server(two ? std::vector<std::string>{"--nat=extra-key-exchange"}
                                   : std::vector<std::string>{});
    auto got = run_async([](std::string address) -> asio::awaitable<bool> {
      auto stream = co_await vqz_common::transport::connect_tcp(address, 2000);
      if (!stream) co_return false;
      vqz::RendezvousMessage request;
      request.mut_test_nat_request();
      (void)co_await stream->send(base::proto::rendezvous_message_write_to_bytes(request));
      auto reply = co_await next_non_key_exchange_message(*stream, 2000);
      co_return reply && reply->has_test_nat_response();
    }(server.address("rendezvous")));
    EXPECT_EQ(got, !two);
  }
}

TEST_F(NatTest, TheThreadStoresSymmetricWithoutTestingWhenTrafficIsRelayed) {
  struct Case {
    const char* name;
    std::function<void()> setup;    // before the thread starts
    std::function<void()> refresh;  // what the per-user server hands over
  };
  const Case cases[] = {
      {"proxy",
       [] {
         config::set_socks(config::Socks5Server{"127.0.0.1:1080", "", ""});
       },
       {}},
      {"websocket", [] { config::set_option("allow-websocket", "Y"); }, {}},
      {"websocket from the server", {}, [] { config::set_option("allow-websocket", "Y"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_all();
    if (c.setup) c.setup();
    int tests = 0;
    nat_.test_nat_blocking({c.refresh,
                            [&]() -> base::Result<bool> {
                              ++tests;
                              return true;
                            },
                            [](std::chrono::seconds) {}});
    EXPECT_EQ(tests, 0);
    EXPECT_EQ(config::get_nat_type(), 2);
  }
}

TEST_F(NatTest, TheThreadRetriesWithGrowingPausesUntilATypeIsKnown) {
  std::vector<long> pauses;
  int tests = 0;
  LogCapture::get().take();
  nat_.test_nat_blocking({{},
                          [&]() -> base::Result<bool> {
                            ++tests;
                            return base::make_error("Connection refused");
                          },
                          [&](std::chrono::seconds s) {
                            pauses.push_back(static_cast<long>(s.count()));
                            // Another part of the program learns the type meanwhile.
                            if (pauses.size() == 11) config::set_nat_type(1);
                          }});
  EXPECT_EQ(pauses, (std::vector<long>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
  EXPECT_EQ(tests, 12);  // the loop ends after the attempt that follows the change
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "test nat: Connection refused"), 12u);

  // A successful test ends the loop at once, without a pause.
  config::set_nat_type(0);
  pauses.clear();
  nat_.test_nat_blocking({{},
                          [&]() -> base::Result<bool> { return true; },
                          [&](std::chrono::seconds s) { pauses.push_back(s.count()); }});
  EXPECT_TRUE(pauses.empty());
}

TEST_F(NatTest, OneThreadAtATime) {
  std::latch inside(1), release(1);
  int tests = 0;
  const NatTestThreadHooks hooks{{},
                                 [&]() -> base::Result<bool> {
                                   ++tests;
                                   inside.count_down();
                                   release.wait();
                                   return true;
                                 },
                                 [](std::chrono::seconds) {}};
  std::thread first([&] { nat_.test_nat_blocking(hooks); });
  inside.wait();
  nat_.test_nat_blocking(hooks);  // returns at once: the first thread is at work
  release.count_down();
  first.join();
  EXPECT_EQ(tests, 1);
}

TEST_F(NatTest, TheRealThreadRunsTheTestAgainstTheServer) {
  auto server = start_server({});
  nat_.test_nat_blocking();
  EXPECT_EQ(config::get_nat_type(), 1);
}

}  // namespace
}  // namespace libquorvane::common
