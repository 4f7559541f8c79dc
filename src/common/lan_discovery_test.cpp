// unit
#include "src/common/lan_discovery.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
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

// Answers come from whoever is on the network, search after search: the stored list keeps a
// bounded number of peers, of addresses per peer and of bytes per text, so it can never outgrow
// what its file may hold.
TEST(LanDatagrams, TheStoredListStaysBoundedWhateverTheNetworkAnswers) {
  std::vector<config::DiscoveryPeer> stored = {{"mine", "u", "h", "Linux", false, {}}};
  for (std::size_t search = 0; search < 3; ++search) {
    std::vector<LanAnswer> answers;
    for (std::size_t i = 0; i < kMaxLanPeers / 2 + 1; ++i) {
      const std::string n = std::to_string(search * kMaxLanPeers + i);
      answers.push_back({"10.1." + n, {"id" + n, "aa:aa:aa:aa:aa:aa", "u", "h", "Linux"}});
    }
    stored = merge_lan_answers(stored, answers);
    ASSERT_LE(stored.size(), kMaxLanPeers);
    // Every peer that answered now is kept; the ones dropped are the oldest that did not.
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [](const auto& p) { return p.online; }),
              static_cast<std::ptrdiff_t>(answers.size()));
    EXPECT_EQ(stored.back().id, answers.back().identity.id);
  }
  EXPECT_EQ(stored.size(), kMaxLanPeers);
  EXPECT_NE(stored.front().id, "mine");

  // One ID answering from ever more addresses keeps a few, the latest among them.
  std::vector<config::DiscoveryPeer> one;
  for (int i = 0; i < 40; ++i) {
    const std::string address = "10.2.0." + std::to_string(i);
    one = merge_lan_answers(one, {{address, {"7", "bb:bb:bb:bb:bb:bb", "u", "h", "Linux"}}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_LE(one[0].ip_mac.size(), kMaxLanPeerAddresses);
    EXPECT_EQ(one[0].ip_mac.count(address), 1u) << address;
  }

  // An answer with a text longer than any ID, name, platform or hardware address is left out.
  const std::string long_text(kMaxLanText + 1, 'x');
  const std::string just_fits(kMaxLanText, 'x');
  std::vector<LanAnswer> answers;
  for (int field = 0; field < 5; ++field) {
    LanIdentity who{"id" + std::to_string(field), "cc:cc:cc:cc:cc:cc", "u", "h", "Linux"};
    std::string* texts[] = {&who.id, &who.mac, &who.username, &who.hostname, &who.platform};
    *texts[field] = long_text;
    answers.push_back({"10.3.0." + std::to_string(field), who});
  }
  answers.push_back({"10.3.0.9", {just_fits, just_fits, just_fits, just_fits, just_fits}});
  const auto merged = merge_lan_answers({}, answers);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].id, just_fits);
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
