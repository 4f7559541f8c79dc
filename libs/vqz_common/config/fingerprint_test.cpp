#include "libs/vqz_common/config/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <fstream>

#include "tests/support/scoped_locale.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

std::vector<uint8_t> sha512(std::string_view s) {
  std::vector<uint8_t> out(64);
  SHA512(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

std::vector<uint8_t> aes(const uint8_t block[16]) {
  // The key is a build constant; a block encrypted through the public entry point equals
  // what the fingerprint appends.
  MachineInfo probe;
  probe.brand = std::string(reinterpret_cast<const char*>(block), 16);
  auto fp = fingerprint_of(probe, {"brand"});
  return {fp.begin() + 64, fp.begin() + 80};
}

TEST(FingerprintTest, HeadHashedTailEnciphered) {
  MachineInfo info;
  EXPECT_EQ(fingerprint_of(info, {}), sha512(""));
  EXPECT_EQ(fingerprint_of(info, {"nope", "NOPE"}), sha512(""));

  info.brand = std::string(32, 'b');
  auto fp32 = fingerprint_of(info, {"brand"});
  ASSERT_EQ(fp32.size(), 96u);
  EXPECT_EQ(std::vector<uint8_t>(fp32.begin(), fp32.begin() + 64), sha512(""));

  info.brand = "x" + std::string(32, 'b');
  auto fp33 = fingerprint_of(info, {"brand"});
  EXPECT_EQ(std::vector<uint8_t>(fp33.begin(), fp33.begin() + 64), sha512("x"));
  EXPECT_EQ(std::vector<uint8_t>(fp33.begin() + 64, fp33.end()),
            std::vector<uint8_t>(fp32.begin() + 64, fp32.end()));

  // 20 bytes: block 1 is the first 4 bytes and zeros, block 2 the last 16.
  info.brand = "abcd0123456789ABCDEF";
  auto fp20 = fingerprint_of(info, {"brand"});
  uint8_t b1[16] = {'a', 'b', 'c', 'd'};
  uint8_t b2[16];
  std::memcpy(b2, "0123456789ABCDEF", 16);
  EXPECT_EQ(std::vector<uint8_t>(fp20.begin() + 64, fp20.begin() + 80), aes(b1));
  EXPECT_EQ(std::vector<uint8_t>(fp20.begin() + 80, fp20.end()), aes(b2));

  // A key named twice counts twice.
  info.brand = "ab";
  info.cores = "abab";
  EXPECT_EQ(fingerprint_of(info, {"brand", "brand"}), fingerprint_of(info, {"cores"}));
}

TEST(FingerprintTest, AesMatchesKnownVector) {
  // FIPS-197 appendix C.1.
  uint8_t key[16], in[16], out[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(i);
    in[i] = static_cast<uint8_t>(i * 0x11);
  }
  aes128_encrypt_block(in, key, out);
  const uint8_t expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(std::memcmp(out, expected, 16), 0);
}

TEST(FingerprintTest, Fields) {
  EXPECT_EQ(format_id_field("12345678901234567890"), "1234567890123456");
  EXPECT_EQ(format_id_field("123456789"), "123456789       ");
  EXPECT_EQ(format_addr_field("aa:bb:cc:dd:ee:ff"), "aabbccddeeff0000");
  EXPECT_EQ(format_addr_field(""), "0000000000000000");
  EXPECT_EQ(count_physical_cores("processor : 0\nphysical id : 0\ncore id : 0\n\n"
                                 "processor : 1\nphysical id : 0\ncore id : 0\n"),
            1u);
  EXPECT_EQ(count_physical_cores("processor\t: 0\r\n\r\nprocessor\t: 1\n\nprocessor : 1\n"), 2u);
}

TEST(FingerprintTest, SpeedIsTheRatedMaximum) {
  std::string khz = "3400000\n";
  EXPECT_EQ(speed_max_from(&khz, "Some CPU @ 2.40GHz"), "3400");
  EXPECT_EQ(speed_max_from(nullptr, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"), "2400");
  std::string junk = "n/a";
  EXPECT_EQ(speed_max_from(&junk, "AMD EPYC 7B13"), "");
}

// The program's windows run in the user's locale; the same machine gives the same speed there.
TEST(FingerprintTest, SpeedFromTheBrandUnderACommaLocale) {
  test_support::ScopedLocale german("de_DE");
  if (!german.unavailable_reason().empty()) GTEST_SKIP() << german.unavailable_reason();
  EXPECT_EQ(speed_max_from(nullptr, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"), "2400");
  EXPECT_EQ(speed_max_from(nullptr, "Some CPU @ 3.5GHz"), "3500");
}

TEST(FingerprintTest, DefaultRouteInterfaceAddress) {
  test_support::TempDir dir;
  auto route = (dir.path() / "route").string();
  auto net = dir.path() / "net";
  auto put = [](const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << s;
  };
  const std::string header = "Iface\tDestination\tGateway\n";
  struct Case {
    std::string route;
    std::string address;
    std::string expected;  // value or error text
  } cases[] = {
      {header + "eth1\t0000FEA9\t0\neth0\t00000000\t0102A8C0\n", "aa:bb:cc:dd:ee:ff\n",
       "aa:bb:cc:dd:ee:ff"},
      {header + "eth1\t0000FEA9\t0\n", "", "Could not find default network interface"},
      {header + "eth0\t00000000\t0\n", "aa:bb:cc:dd:ee:fg",
       "Invalid MAC address format: aa:bb:cc:dd:ee:fg"},
      {header + "eth0\t00000000\t0\n", "aabbccddeeff", "Invalid MAC address format: aabbccddeeff"},
  };
  for (const auto& c : cases) {
    put(route, c.route);
    std::filesystem::remove_all(net);
    if (!c.address.empty()) put(net / "eth0" / "address", c.address);
    auto mac = read_default_interface_mac_from(route, net.string());
    EXPECT_EQ(mac ? *mac : mac.error().message(), c.expected);
  }
  put(route, header + "../x\t00000000\t0\n");
  EXPECT_FALSE(read_default_interface_mac_from(route, net.string()));
  EXPECT_FALSE(read_default_interface_mac_from((dir.path() / "none").string(), net.string()));
}

}  // namespace
}  // namespace vqz_common::config
