#include "src/server/connection/peer_whitelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace libquorvane::server::connection {
namespace {

namespace ip = boost::asio::ip;

ip::address addr(const char* text) { return ip::make_address(text); }

TEST(PeerAddressTest, MappedAndCompatibleIpv6BecomeIpv4WithThePort) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"::", "0.0.0.0"},
      {"2001:db8::5", "2001:db8::5"},
      // Bits 80..95 neither all zero nor all one, or a set bit in the first 80.
      {"::fffe:10.0.0.1", "::fffe:a00:1"},
      {"0:0:0:0:1:ffff:a00:1", "::1:ffff:a00:1"},
      {"192.0.2.7", "192.0.2.7"},
  };
  for (const Case& c : cases) {
    const auto out = normalise_peer_addr(ip::tcp::endpoint(addr(c.in), 4321));
    EXPECT_EQ(out.address(), addr(c.out)) << c.in;
    EXPECT_EQ(out.port(), 4321) << c.in;
  }
}

TEST(PeerWhitelistTest, AdmitsAndRefusesPeers) {
  struct Case {
    const char* whitelist;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      // Empty lists, or only commas, admit everybody; so does the piece 0.0.0.0, also for IPv6.
      {"", "192.0.2.1", true},
      {",,,", "2001:db8::1", true},
      {"10.0.0.1,0.0.0.0", "2001:db8::1", true},
      {"0.0.0.0", "192.0.2.1", true},
      {"10.0.0.0/8,,192.168.1.5", "10.1.2.3", true},
      {"10.0.0.0/8,,192.168.1.5", "192.168.1.5", true},
      {"10.0.0.0/8,,192.168.1.5", "192.168.1.6", false},
      // Pieces are not trimmed.
      {" 10.0.0.1", "10.0.0.1", false},
      {"10.0.0.1 ", "10.0.0.1", false},
      {" 10.0.0.1,10.0.0.2", "10.0.0.2", true},
      // Short forms: the prefix is 8 bits per octet given, and an explicit one must agree.
      {"192.168", "192.168.77.4", true},
      {"192.168", "192.169.0.1", false},
      {"192.168/16", "192.168.0.1", true},
      {"192.168/24", "192.168.0.1", false},
      {"192.168/255.255.0.0", "192.168.9.9", true},
      {"10", "10.200.1.1", true},
      {"10/8", "10.0.0.1", true},
      {"10/16", "10.0.0.1", false},
      {"10.0.0.0/255.0.0.0", "10.7.8.9", true},
      {"10.1.2.3/8", "10.250.0.1", true},
      {"10.1.2.3/8", "11.0.0.1", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/31", "10.1.2.2", true},
      {"10.1.2.3/31", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0.0.0.0", "203.0.113.9", true},
      // A netmask with holes, and broken octets or prefixes, match nothing.
      {"10.0.0.0/255.0.255.0", "10.0.0.1", false},
      {"10.0.0.0/255.255.255.1", "10.0.0.1", false},
      {"010.0.0.1", "10.0.0.1", false},
      {"10.00.0.1", "10.0.0.1", false},
      {"10.0.0.256", "10.0.0.0", false},
      {"10.0.0.1.5", "10.0.0.1", false},
      {"10..0.1", "10.0.0.1", false},
      {"10.0.0.", "10.0.0.0", false},
      {"10.0.0.1/", "10.0.0.1", false},
      {"10.0.0.1/33", "10.0.0.1", false},
      {"10.0.0.1/08", "10.0.0.1", false},
      {"10.0.0.1/-8", "10.0.0.1", false},
      {"10.0.0.1/255.0.0", "10.0.0.1", false},
      {"10.0.0.1/8/8", "10.0.0.1", false},
      {"+10.0.0.1", "10.0.0.1", false},
      {"0x0a.0.0.1", "10.0.0.1", false},
      {"not an address", "10.0.0.1", false},
      // IPv6 blocks.
      {"2001:db8::/32", "2001:db8:1::7", true},
      {"2001:db8::/32", "2001:db9::7", false},
      {"2001:db8::5", "2001:db8::5", true},
      {"2001:db8::5/127", "2001:db8::4", true},
      {"2001:db8::5/129", "2001:db8::5", false},
      {"2001:db8::5/", "2001:db8::5", false},
      {"fe80::1%lo", "fe80::1", false},
      {"::1", "::1", true},
      {"::", "::", true},
      {"::", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"[::1]", "::1", false},
      // An IPv4 block never holds an IPv6 peer, nor the other way round, also where the bytes
      // would agree.
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"10.0.0.0/8,2001:db8::/32", "2001:db8::9", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(whitelist_admits(c.whitelist, addr(c.peer)), c.admitted)
        << '"' << c.whitelist << "\" for " << c.peer;
}

// A peer arriving as a mapped address is tested as its IPv4 form, the way the connection does.
TEST(PeerWhitelistTest, MappedPeerIsTestedAsIpv4) {
  const auto peer = normalise_peer_ip(addr("::ffff:10.0.0.1"));
  EXPECT_TRUE(whitelist_admits("10.0.0.0/8", peer));
  EXPECT_FALSE(whitelist_admits("::ffff:0:0/96", peer));
}

TEST(PeerWhitelistTest, BlocksKeepOnlyThePrefixBits) {
  auto block = parse_address_block("10.1.2.3/8");
  ASSERT_TRUE(block);
  EXPECT_TRUE(block->v4);
  EXPECT_EQ(block->prefix, 8u);
  EXPECT_EQ(block->bytes[0], 10);
  EXPECT_EQ(block->bytes[1], 0);
  EXPECT_EQ(block->bytes[3], 0);
  auto v6 = parse_address_block("2001:db8:ffff::1/36");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->v4);
  EXPECT_EQ(v6->prefix, 36u);
  EXPECT_EQ(v6->bytes[4], 0xf0);
  EXPECT_EQ(v6->bytes[5], 0);
  EXPECT_EQ(v6->bytes[15], 0);
  // Every contiguous netmask gives its prefix.
  for (unsigned prefix = 0; prefix <= 32; ++prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const std::string text = std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) +
                             "." + std::to_string((mask >> 8) & 255) + "." +
                             std::to_string(mask & 255);
    auto parsed = parse_address_block("1.2.3.4/" + text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->prefix, prefix) << text;
  }
}

// The option may be long: a list of thousands of pieces, the match at its end.
TEST(PeerWhitelistTest, LongListFindsItsLastPiece) {
  std::string list;
  for (int i = 0; i < 5000; ++i) list += "172.16." + std::to_string(i % 256) + ".1,";
  list += "\xff\xfe,2001:db8::/64";
  EXPECT_TRUE(whitelist_admits(list, addr("2001:db8::42")));
  EXPECT_FALSE(whitelist_admits(list, addr("172.16.0.2")));
}

}  // namespace
}  // namespace libquorvane::server::connection
