// unit
#include "src/common/lan_discovery.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "libs/base/process.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"

namespace libquorvane::common {
namespace {

namespace config = vqz_common::config;
namespace asio = boost::asio;
using asio::ip::udp;

std::vector<std::uint8_t> discovery(std::string cmd, std::string id = "") {
  vqz::RendezvousMessage msg;
  msg.mut_peer_discovery().cmd = std::move(cmd);
  msg.mut_peer_discovery().id = std::move(id);
  return *base::proto::rendezvous_message_write_to_bytes(msg);
}

TEST(LanDatagrams, PingsPongsAndTheRest) {
  vqz::RendezvousMessage other;
  other.mut_register_peer().id = "x";
  const auto other_bytes = *base::proto::rendezvous_message_write_to_bytes(other);
  struct Row {
    const char* name;
    std::vector<std::uint8_t> datagram;
    LanDatagramKind kind;
  };
  const Row rows[] = {
      {"ping", lan_ping(), LanDatagramKind::kPing},
      {"pong", discovery("pong", "42"), LanDatagramKind::kPong},
      {"unknown command", discovery("PING"), LanDatagramKind::kDropped},
      {"another message", other_bytes, LanDatagramKind::kDropped},
      {"not a message", {0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, LanDatagramKind::kDropped},
      {"bytes that are not UTF-8 in the command",
       {0xb2, 0x01, 0x02, 0x0a, 0x02, 0xc3, 0x28},
       LanDatagramKind::kDropped},
      {"empty datagram", {}, LanDatagramKind::kDropped},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto d = classify_lan_datagram(row.datagram);
    EXPECT_EQ(d.kind, row.kind);
    EXPECT_EQ(d.dropped.empty(), row.kind != LanDatagramKind::kDropped) << d.dropped;
  }
  const LanIdentity who{"123456789", "aa:bb:cc:dd:ee:ff", "alice", "desk", "Linux"};
  EXPECT_EQ(classify_lan_datagram(lan_pong(who)).pong, who);
}

TEST(LanDatagrams, AnswersMergeIntoTheStoredList) {
  const std::vector<config::DiscoveryPeer> stored = {
      {"1", "u", "h", "Linux", true, {{"10.0.0.1", "aa:aa:aa:aa:aa:aa"}}},
      {"2", "v", "k", "Windows", false, {}},
  };
  const std::vector<LanAnswer> answers = {
      {"10.0.0.7", {"2", "bb:bb:bb:bb:bb:bb", "vera", "kiosk", "Linux"}},
      {"10.0.0.8", {"3", "", "w", "m", "Mac OS"}},
      {"10.0.0.9", {"", "cc:cc:cc:cc:cc:cc", "nobody", "x", "Linux"}},  // no ID: left out
  };
  EXPECT_EQ(merge_lan_answers(stored, answers),
            (std::vector<config::DiscoveryPeer>{
                {"1", "u", "h", "Linux", false, {{"10.0.0.1", "aa:aa:aa:aa:aa:aa"}}},
                {"2", "vera", "kiosk", "Linux", true, {{"10.0.0.7", "bb:bb:bb:bb:bb:bb"}}},
                {"3", "w", "m", "Mac OS", true, {}},
            }));
}

TEST(WakeOnLan, MacTextsAndTheMagicPacket) {
  using Mac = std::array<std::uint8_t, 6>;
  const std::vector<std::pair<std::string, std::optional<Mac>>> cases = {
      {"aa:bb:cc:dd:ee:ff", Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
      {"AA-BB-CC-DD-EE-01", Mac{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}},
      {"00.11.22.33.44.55", Mac{0, 0x11, 0x22, 0x33, 0x44, 0x55}},  // any third character
      {"+a:0bb:cc:dd:ee:f", Mac{0x0a, 0xbb, 0xcc, 0xdd, 0xee, 0x0f}},
      {"aa:bb:cc:dd:ee", std::nullopt},      // 14 characters, five groups
      {"aa:bb:cc:dd:ee:ff:", std::nullopt},  // 18
      {"aa:bb:cc:dd:e:f:0", std::nullopt},   // seven groups
      {"aa:bb:cc:dd:ee:gg", std::nullopt},
      {"aa:bb:cc:dd:-e:ff", std::nullopt},
      {"aa:bb:cc:dd:eee:f", std::nullopt},  // 0xeee is over 255
      {"aa:bb:cc:dd::ffff", std::nullopt},
      {"aa:bb:cc:dd:ee:f\xff", std::nullopt},
  };
  for (const auto& [text, mac] : cases) EXPECT_EQ(parse_wol_mac(text), mac) << text;
  const auto packet = wol_magic_packet({1, 2, 3, 4, 5, 6});
  ASSERT_EQ(packet.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF);
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 6; ++b) EXPECT_EQ(packet[6 + i * 6 + b], b + 1);
}

// In a network namespace of the test's own with loopback only, so that the broadcast stays
// inside it: one packet per well-formed address and sending address, none for others.
TEST(WakeOnLan, PacketsReachTheBroadcastOfEachAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_TRUE(base::run_process({"ip", "link", "set", "lo", "up"}));
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  const std::uint16_t port = receiver.local_endpoint().port();
  const std::vector<config::DiscoveryPeer> peers = {
      {"5", "", "", "", false, {{"10.0.0.1", "01:02:03:04:05:06"}, {"10.0.0.2", "bad"}}}};
  auto& logs = vqz_common::log::LogCapture::get();
  logs.clear();
  send_wol("nobody", peers, {asio::ip::address_v4::loopback()}, port);
  send_wol("5", peers, {asio::ip::address_v4::loopback()}, port);
  receiver.non_blocking(true);
  std::vector<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 100 && got.size() < 2; ++i) {
    std::vector<std::uint8_t> buffer(200);
    boost::system::error_code ec;
    const auto n = receiver.receive(asio::buffer(buffer), 0, ec);
    if (!ec)
      got.emplace_back(buffer.begin(), buffer.begin() + n);
    else
      ::usleep(10000);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], wol_magic_packet({1, 2, 3, 4, 5, 6}));
  EXPECT_NE(logs.text().find("Send wol to 01:02:03:04:05:06 of 127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace libquorvane::common
