#include "libs/vqz_common/config/lan_peers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/log_setup.h"
#include "libs/vqz_common/config/store_test_support.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::config {
namespace {

namespace fs = std::filesystem;

DiscoveryPeer peer(std::string id, bool online = false,
                   std::map<std::string, std::string> ip_mac = {}) {
  DiscoveryPeer p;
  p.id = id;
  p.username = "user" + id;
  p.hostname = "host" + id;
  p.platform = "Linux";
  p.online = online;
  p.ip_mac = std::move(ip_mac);
  return p;
}

using log::LogCapture;

class LanPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_store_for_test();
    // The main record loads (and logs) first; only what the LAN peers code logs is looked at.
    with_config_read([](const Config&) {});
    LogCapture::get().take();
  }
  void TearDown() override { SetUp(); }

  static fs::path path() { return config_path("_lan_peers"); }
  static void write(std::string_view text) { ASSERT_TRUE(base::write_file_atomic(path(), text)); }

  test_support::TempHome home_;
};

TEST_F(LanPeersTest, MissingFileIsLoggedOnEveryLoad) {
  using Logs = std::vector<std::string>;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(load_lan_peers().empty());
    EXPECT_EQ(LogCapture::get().take(),
              Logs{"Failed to load lan peers: Failed to load configuration file"});
  }
  store_lan_peers({});
  EXPECT_TRUE(load_lan_peers().empty());
  EXPECT_EQ(LogCapture::get().take(), Logs{});
}

TEST_F(LanPeersTest, StoresTheListInOrderAndReadsItBack) {
  std::vector<DiscoveryPeer> peers{peer("3", true, {{"192.168.1.3", "aa:bb:cc:dd:ee:03"}}),
                                   peer("1"), peer("2", true)};
  store_lan_peers(peers);
  EXPECT_EQ(load_lan_peers(), peers);
  auto text = base::read_file(path());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[[peers]]\n"
            "id = '3'\n"
            "username = 'user3'\n"
            "hostname = 'host3'\n"
            "platform = 'Linux'\n"
            "online = true\n"
            "\n"
            "[peers.ip_mac]\n"
            "\"192.168.1.3\" = 'aa:bb:cc:dd:ee:03'\n"
            "\n"
            "[[peers]]\n"
            "id = '1'\n"
            "username = 'user1'\n"
            "hostname = 'host1'\n"
            "platform = 'Linux'\n"
            "online = false\n"
            "\n"
            "[peers.ip_mac]\n"
            "\n"
            "[[peers]]\n"
            "id = '2'\n"
            "username = 'user2'\n"
            "hostname = 'host2'\n"
            "platform = 'Linux'\n"
            "online = true\n"
            "\n"
            "[peers.ip_mac]\n"
            "\n");
  EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LanPeersTest, EmptyListRoundTrips) {
  store_lan_peers({peer("1")});
  store_lan_peers({});
  EXPECT_EQ(base::read_file(path()).value(), "peers = []\n");
  EXPECT_TRUE(load_lan_peers().empty());
}

TEST_F(LanPeersTest, ReadsPeersLeniently) {
  write(R"(
other = 5
[[peers]]
id = "7"
online = "yes"
hostname = "box"
colour = "red"
[peers.ip_mac]
"10.0.0.7" = "mac7"
"10.0.0.8" = 8
[[peers]]
id = 8
username = "u8"
)");
  auto peers = load_lan_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "7");
  EXPECT_EQ(peers[0].hostname, "box");
  EXPECT_FALSE(peers[0].online);
  // One value of another type drops that entry, not the whole map.
  EXPECT_EQ(peers[0].ip_mac, (std::map<std::string, std::string>{{"10.0.0.7", "mac7"}}));
  EXPECT_EQ(peers[1].id, "");
  EXPECT_EQ(peers[1].username, "u8");

  store_lan_peers(peers);
  auto text = base::read_file(path()).value();
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
}

TEST_F(LanPeersTest, ListsThatAreNotPeerTablesReadAsEmpty) {
  for (const char* text : {"peers = [{ id = '1' }, 5]\n", "peers = 'x'\n", "[peers]\nid = '1'\n"}) {
    write(text);
    EXPECT_TRUE(load_lan_peers().empty()) << text;
    EXPECT_TRUE(LogCapture::get().take().empty()) << text;
    EXPECT_TRUE(fs::exists(path())) << "not an error: the file stays " << text;
  }
}

TEST_F(LanPeersTest, UnparsableFileIsKeptAsideNotLost) {
  write("peers = [\n");
  EXPECT_TRUE(load_lan_peers().empty());
  auto logs = LogCapture::get().take();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "Failed to load lan peers: Bad TOML data");
  EXPECT_FALSE(fs::exists(path()));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(path().parent_path())) {
    if (e.path().filename().string().starts_with(path().filename().string() + ".broken-")) {
      ++aside;
      EXPECT_EQ(base::read_file(e.path()).value(), "peers = [\n");
    }
  }
  EXPECT_EQ(aside, 1);
  store_lan_peers({peer("1")});
  EXPECT_EQ(load_lan_peers().size(), 1u);
}

// The list is what the network answered; one that renders larger than the readers take is not
// written, so the stored list is not swapped for a file that no later load can read.
TEST_F(LanPeersTest, ListLargerThanTheReadersTakeIsNotStored) {
  store_lan_peers({peer("1"), peer("2")});
  LogCapture::get().take();
  std::vector<DiscoveryPeer> big;
  for (int i = 0; big.size() * 64 * 1024 <= kMaxConfigFileSize; ++i) {
    big.push_back(peer(std::to_string(i)));
    big.back().hostname = std::string(64 * 1024, 'h');
  }
  store_lan_peers(big);
  const auto logged = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logged, "a configuration file may hold"), 1u);
  EXPECT_EQ(
      LogCapture::count(logged, "Failed to store lan peers: Failed to write configuration file"),
      1u);
  EXPECT_EQ(load_lan_peers(), (std::vector<DiscoveryPeer>{peer("1"), peer("2")}));
}

}  // namespace
}  // namespace vqz_common::config
