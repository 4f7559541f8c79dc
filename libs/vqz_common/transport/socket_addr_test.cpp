#include "libs/vqz_common/transport/socket_addr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vqz_common::transport {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using std::chrono::microseconds;
using std::chrono::system_clock;

base::FakeClock clock_at_micros(std::int64_t micros) {
  return base::FakeClock(system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(microseconds(micros))));
}

tcp::endpoint ep(const char* ip, unsigned short port) { return {make_address(ip), port}; }

TEST(SocketAddrTest, Ipv4RoundTripsAtManyTimesAndIsSalted) {
  struct Case {
    const char* ip;
    unsigned short port;
  };
  const Case cases[] = {{"192.168.1.10", 21116},
                        {"255.255.255.255", 65535},
                        {"0.0.0.0", 0},
                        {"1.2.3.4", 1},
                        {"10.0.0.5", 443}};
  // Salts around the 32-bit and 16-bit wrap points and an ordinary present-day time.
  const std::int64_t times[] = {1, 0xffff, 0x10000, 0xffffffff, 0x1ffffffffLL, 1767139200123456LL};
  for (const auto& c : cases) {
    for (auto t : times) {
      auto clock = clock_at_micros(t);
      auto packed = mangle_socket_addr(ep(c.ip, c.port), clock);
      EXPECT_LE(packed.size(), 11u) << c.ip << " at " << t;
      EXPECT_EQ(unmangle_socket_addr(packed), ep(c.ip, c.port)) << c.ip << " at " << t;
    }
  }
  auto a = clock_at_micros(1767139200123456LL);
  auto b = clock_at_micros(1767139200987654LL);
  EXPECT_NE(mangle_socket_addr(ep("192.168.1.10", 21116), a),
            mangle_socket_addr(ep("192.168.1.10", 21116), b));
}

TEST(SocketAddrTest, LargeSumUsesAllElevenBytes) {
  auto clock = clock_at_micros(0x80000000LL);
  EXPECT_EQ(mangle_socket_addr(ep("1.0.0.0", 1), clock).size(), 11u);
}

TEST(SocketAddrTest, ClockBeforeEpochSaltsWithZero) {
  auto clock = clock_at_micros(-5'000'000);
  EXPECT_TRUE(mangle_socket_addr(ep("0.0.0.0", 0), clock).empty());
  // With no salt only the port remains: 0x1bb in two bytes.
  EXPECT_EQ(mangle_socket_addr(ep("0.0.0.0", 443), clock), (std::vector<std::uint8_t>{0xbb, 0x01}));
  EXPECT_EQ(unmangle_socket_addr(mangle_socket_addr(ep("9.8.7.6", 5), clock)), ep("9.8.7.6", 5));
}

TEST(SocketAddrTest, MappedAndCompatibleIpv6PackAsIpv4) {
  auto clock = clock_at_micros(1767139200123456LL);
  for (const char* ip : {"::ffff:10.0.0.5", "::10.0.0.5"}) {
    auto packed = mangle_socket_addr(ep(ip, 443), clock);
    EXPECT_LE(packed.size(), 11u);
    EXPECT_EQ(unmangle_socket_addr(packed), ep("10.0.0.5", 443)) << ip;
  }
  EXPECT_EQ(unmangle_socket_addr(mangle_socket_addr(ep("::", 7), clock)), ep("0.0.0.0", 7));
}

TEST(SocketAddrTest, OtherIpv6TakesPlainForm) {
  auto packed = mangle_socket_addr(ep("::1", 80));
  ASSERT_EQ(packed.size(), 18u);
  EXPECT_EQ(packed[15], 1);
  EXPECT_EQ(packed[16], 0x50);
  EXPECT_EQ(packed[17], 0x00);
  EXPECT_EQ(unmangle_socket_addr(packed), ep("::1", 80));

  auto global = ep("2001:db8::42", 21116);
  EXPECT_EQ(mangle_socket_addr(global).size(), 18u);
  EXPECT_EQ(unmangle_socket_addr(mangle_socket_addr(global)), global);
  // A sixth segment other than 0 or ffff is not an embedded IPv4 address.
  auto near_mapped = ep("::fffe:10.0.0.5", 1);
  EXPECT_EQ(unmangle_socket_addr(mangle_socket_addr(near_mapped)), near_mapped);
}

TEST(SocketAddrTest, MalformedLengths) {
  EXPECT_EQ(unmangle_socket_addr({}), ep("0.0.0.0", 0));
  std::vector<std::uint8_t> seventeen(17, 0xab);
  EXPECT_EQ(unmangle_socket_addr(seventeen), ep("::", 0));
  std::vector<std::uint8_t> long_input(40, 0xab);
  EXPECT_EQ(unmangle_socket_addr(long_input), ep("::", 0));
  // Sixteen bytes of anything still read as IPv4 without trouble.
  std::vector<std::uint8_t> sixteen(16, 0xff);
  EXPECT_TRUE(unmangle_socket_addr(sixteen).address().is_v4());
}

}  // namespace
}  // namespace vqz_common::transport
