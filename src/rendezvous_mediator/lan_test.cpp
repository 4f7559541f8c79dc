#include "src/rendezvous_mediator/lan.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::rendezvous_mediator {
namespace {

namespace config = vqz_common::config;
using asio::ip::udp;
using vqz_common::log::LogCapture;
using namespace std::chrono_literals;

const LanIdentity kIdentity{"123456789", "aa:bb:cc:dd:ee:ff", "alice", "desk", "Linux"};

std::vector<std::uint8_t> discovery(std::string cmd) {
  vqz::RendezvousMessage msg;
  msg.mut_peer_discovery().cmd = std::move(cmd);
  return *base::proto::rendezvous_message_write_to_bytes(msg);
}

TEST(LanAnswerLimit, OnePerSenderPerSecondAndABoundInAll) {
  base::FakeClock clock;
  LanAnswerLimit limit(clock);
  const auto a = asio::ip::make_address("192.168.1.10");
  EXPECT_TRUE(limit.allow(a));
  EXPECT_FALSE(limit.allow(a));
  clock.advance(999ms);
  EXPECT_FALSE(limit.allow(a));
  clock.advance(1ms);
  EXPECT_TRUE(limit.allow(a));

  // Within one interval, at most kLanAnswersPerInterval senders are answered.
  clock.advance(kLanAnswerInterval);
  std::size_t answered = 0;
  for (unsigned i = 0; i < 100; ++i) {
    answered += limit.allow(asio::ip::make_address_v4(0x0a000000u + i)) ? 1 : 0;
  }
  EXPECT_EQ(answered, kLanAnswersPerInterval);
  clock.advance(kLanAnswerInterval);
  EXPECT_TRUE(limit.allow(asio::ip::make_address_v4(0x0a0000ffu)));
}

// A stream of new senders fills the sender table; those that aged out make room, so new
// senders are still answered once it is full.
TEST(LanAnswerLimit, FullSenderTableMakesRoom) {
  base::FakeClock clock;
  LanAnswerLimit limit(clock);
  const std::size_t rounds = 2 * kLanSenderTable / kLanAnswersPerInterval;
  std::size_t answered = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    for (unsigned i = 0; i < kLanAnswersPerInterval; ++i) {
      answered += limit.allow(asio::ip::make_address_v4(0x0a000000u + round * 1000 + i)) ? 1 : 0;
    }
    clock.advance(kLanAnswerInterval);
  }
  EXPECT_EQ(answered, rounds * kLanAnswersPerInterval);
}

class LanListenerTest : public config::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    LogCapture::get().take();
    config::set_option("enable-lan-discovery", "Y");
    LanListenerSettings settings;
    settings.local = udp::endpoint(asio::ip::address_v4::loopback(), 0);
    settings.clock = &clock_;
    settings.identity = [] { return kIdentity; };
    settings.bound = [this](const udp::endpoint& local) { bound_.set_value(local); };
    asio::co_spawn(io_, lan_discovery_serve(std::move(settings)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    auto bound = bound_.get_future();
    ASSERT_EQ(bound.wait_for(5s), std::future_status::ready);
    listener_ = bound.get();
    client_.open(udp::v4());
    client_.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
    ConfigFixture::TearDown();
  }

  void send(const std::vector<std::uint8_t>& datagram) {
    client_.send_to(asio::buffer(datagram), listener_);
  }
  // The next answer within `timeout`, if any.
  std::optional<vqz::RendezvousMessage> answer(std::chrono::milliseconds timeout = 2s) {
    client_.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buffer(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      udp::endpoint from;
      const auto n = client_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec) {
        auto msg =
            base::proto::rendezvous_message_parse(std::span<const std::uint8_t>(buffer.data(), n));
        if (msg) return *msg;
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  asio::io_context io_;
  std::thread thread_;
  base::FakeClock clock_;
  std::promise<udp::endpoint> bound_;
  udp::endpoint listener_;
  asio::io_context client_io_;
  udp::socket client_{client_io_};
};

TEST_F(LanListenerTest, PingGetsPongAndGarbageChangesNothing) {
  send({0xff, 0xff, 0xff, 0xff, 0x0f});
  send(std::vector<std::uint8_t>(65000, 0x0a));  // as large as a datagram gets on loopback
  send(discovery("ping"));
  auto pong = answer();
  ASSERT_TRUE(pong && pong->has_peer_discovery());
  EXPECT_EQ(pong->peer_discovery().cmd, "pong");
  EXPECT_EQ(pong->peer_discovery().id, kIdentity.id);
  EXPECT_GE(LogCapture::count(LogCapture::get().take(), "Dropped LAN discovery datagram"), 1u);
}

TEST_F(LanListenerTest, RepeatedPingsAreRateLimited) {
  for (int i = 0; i < 5; ++i) send(discovery("ping"));
  EXPECT_TRUE(answer());
  EXPECT_FALSE(answer(300ms));
  clock_.advance(kLanAnswerInterval);
  send(discovery("ping"));
  EXPECT_TRUE(answer());
}

TEST_F(LanListenerTest, DisabledHostStaysSilent) {
  config::set_option("enable-lan-discovery", "N");
  send(discovery("ping"));
  EXPECT_FALSE(answer(300ms));
  config::set_option("enable-lan-discovery", "Y");
  send(discovery("ping"));
  EXPECT_TRUE(answer());
}

// The searching side against this answerer: the host is stored with its address.
TEST_F(LanListenerTest, ASearchStoresTheAnsweringHost) {
  config::store_lan_peers(
      {{"777", "old", "box", "Windows", true, {{"10.0.0.9", "11:22:33:44:55:66"}}}});
  common::LanDiscoverSettings search;
  search.targets = {listener_};
  search.wait = 500ms;
  common::lan_discover(search);
  const auto peers = config::load_lan_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "777");
  EXPECT_FALSE(peers[0].online);
  EXPECT_EQ(peers[1],
            (config::DiscoveryPeer{
                kIdentity.id, "alice", "desk", "Linux", true, {{"127.0.0.1", kIdentity.mac}}}));
}

}  // namespace
}  // namespace libquorvane::rendezvous_mediator
