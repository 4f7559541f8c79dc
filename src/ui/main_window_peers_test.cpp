// unit
#include "src/ui/main_window_peers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/lan_peers.h"
#include "libs/vqz_common/config/peer_config.h"

namespace libquorvane::ui {
namespace {

namespace config = vqz_common::config;
using namespace std::chrono_literals;

class MainWindowPeersTest : public config::testing::ConfigFixture {
 protected:
  void TearDown() override {
    // A child the registry killed and collected itself is no longer ours: its pid may belong to
    // another process by now, so only children still waiting to be collected are signalled.
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ConfigFixture::TearDown();
  }
  MainWindowPeers peers() {
    MainWindowPeersDeps deps;
    deps.children = &children_;
    deps.spawn = [this](const std::vector<std::string>& args) -> base::Result<pid_t> {
      spawned_.push_back(args);
      auto pid = base::spawn_process({"sleep", "30"});
      if (pid) started_.push_back(*pid);
      return pid;
    };
    return MainWindowPeers(std::move(deps));
  }
  static config::PeerConfig peer(std::string platform, std::string alias = "") {
    auto p = config::default_peer_config();
    p.info = {"user", "host", std::move(platform)};
    if (!alias.empty()) p.options["alias"] = alias;
    return p;
  }
  ui_interface::SessionChildren children_;
  std::vector<std::vector<std::string>> spawned_;
  std::vector<pid_t> started_;
};

TEST_F(MainWindowPeersTest, FavouritesKeepTheTextsInOrder) {
  auto p = peers();
  p.store_fav({"a", "", std::nullopt, "b"});
  EXPECT_EQ(p.get_fav(), (std::vector<std::string>{"a", "b"}));
  p.store_fav({"b", "a"});
  EXPECT_EQ(p.get_fav(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(MainWindowPeersTest, RelayMarksAreCutFromTheEndOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123/r", "123"},   {"123\\r", "123"}, {"/r", ""}, {"r", "r"},       {"/", "/"},
      {"12/r3", "12/r3"}, {"123", "123"},    {"", ""},   {"1/r/r", "1/r"}, {"\\r\\r", "\\r"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MainWindowPeers::handle_relay_id(in), out) << in;
}

TEST_F(MainWindowPeersTest, PeersPasswordsAndRecentSessions) {
  auto p = peers();
  auto first = peer("Linux", "office");
  first.password = {1, 2, 3};
  config::store_peer_config(first, "111");
  std::this_thread::sleep_for(20ms);  // file times order the list
  config::store_peer_config(peer("Windows"), "222");
  config::store_peer_config(peer(""), "333");  // no platform: not listed
  EXPECT_EQ(p.get_peer("111"), (PeerRow{"111", "user", "host", "Linux", "office"}));
  const auto rows = p.get_recent_sessions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "222");
  EXPECT_EQ(rows[1][0], "111");
  EXPECT_TRUE(p.peer_has_password("111"));
  p.forget_password("111");
  EXPECT_FALSE(p.peer_has_password("111"));
  EXPECT_EQ(p.get_peer("111")[4], "office");  // the rest stays
  p.remove_peer("111");
  p.remove_peer("no such peer");
  EXPECT_EQ(p.get_recent_sessions().size(), 1u);
  p.set_remote_id("555");
  EXPECT_EQ(p.get_remote_id(), "555");
}

TEST_F(MainWindowPeersTest, LanPeersAsJsonAndTheirRemoval) {
  auto p = peers();
  EXPECT_EQ(p.get_lan_peers(), "[]");
  config::store_lan_peers({{"1", "u\"q", "h", "Linux", true, {{"10.0.0.1", "aa:aa:aa:aa:aa:aa"}}},
                           {"2", "v", "k", "Windows", false, {}},
                           {"1", "w", "m", "Linux", false, {}}});
  EXPECT_EQ(p.get_lan_peers(), R"([{"hostname":"h","id":"1","platform":"Linux","username":"u\"q"},)"
                               R"({"hostname":"k","id":"2","platform":"Windows","username":"v"},)"
                               R"({"hostname":"m","id":"1","platform":"Linux","username":"w"}])");
  p.remove_discovered("1");
  const auto left = config::load_lan_peers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "2");
}

TEST_F(MainWindowPeersTest, OneSessionWindowPerPeerAndKindAndRdpStartsAfresh) {
  auto p = peers();
  p.new_remote("123", "connect", false);
  p.new_remote("123", "connect", false);
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0], (std::vector<std::string>{"--connect", "123"}));
  p.new_remote("123", "file-transfer", true);
  ASSERT_EQ(spawned_.size(), 2u);
  EXPECT_EQ(spawned_[1], (std::vector<std::string>{"--file-transfer", "123", "--relay"}));
  p.new_remote("123", "rdp", false);
  p.new_remote("123", "rdp", false);
  ASSERT_EQ(spawned_.size(), 4u);
  // The first rdp window was killed (and collected) before the second started.
  EXPECT_EQ(::kill(started_[2], 0), -1);
  EXPECT_EQ(::kill(started_[3], 0), 0);
  // An ended window makes room for a new one.
  ::kill(started_[0], SIGKILL);
  for (int i = 0; i < 200 && spawned_.size() == 4; ++i) {
    p.new_remote("123", "connect", false);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(spawned_.size(), 5u);
  EXPECT_EQ(children_.size(), 3u);
}

}  // namespace
}  // namespace libquorvane::ui
