// unit
#include "src/client/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "libs/vqz_common/config/peer_config.h"
#include "src/client/interfaces/fake_session_ui.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

class SessionInitTest : public ::testing::Test {
 protected:
  Session init(std::string_view id, std::vector<std::string> args = {}, std::string_view mode = "",
               std::uint64_t draw = 42) {
    return session_login_init(SessionInit{mode, id, "pw", std::move(args)},
                              std::make_shared<interfaces::FakeSessionUi>(),
                              [draw] { return draw; });
  }
  void peer_option(std::string_view id, std::string key, std::string value) {
    auto c = vqz_common::config::load_peer_config(id);
    c.options[std::move(key)] = std::move(value);
    vqz_common::config::store_peer_config(c, id);
  }
  test_support::TempHome home_;
};

TEST_F(SessionInitTest, PeerIdServerKeyAndRelay) {
  peer_option("9@host.b", "other-server-key", "OSK");
  struct Case {
    std::string typed;
    std::vector<std::string> args;
    std::string id;
    bool relay;
    std::optional<OtherServer> other;
  };
  const std::vector<Case> cases = {
      {"123", {}, "123", false, std::nullopt},
      {"123/r", {}, "123", true, std::nullopt},
      {"123\\r", {}, "123", true, std::nullopt},
      {"12/r3", {}, "12/r3", false, std::nullopt},
      {"123", {"--x", "--relay"}, "123", true, std::nullopt},
      {"123", {"--relay-only", "relay"}, "123", false, std::nullopt},
      {"1@h.a?key=K1&other=zz", {}, "1@h.a", false, OtherServer{"1", "h.a", "K1"}},
      {"1/r@h.a?a&key=K1&key=K2", {}, "1@h.a", true, OtherServer{"1", "h.a", "K2"}},
      {"1@h.a@more?key=no", {}, "1@h.a", false, OtherServer{"1", "h.a", ""}},
      {"7@public?key=zz",
       {},
       "7@public",
       false,
       OtherServer{"7", "public", std::string(kPublicServerKey)}},
      {"9@host.b", {}, "9@host.b", false, OtherServer{"9", "host.b", "OSK"}},
      {"9@host.b?key=mine", {}, "9@host.b", false, OtherServer{"9", "host.b", "mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto lc = init(c.typed, c.args).lc->snapshot();
    EXPECT_EQ(lc.id, c.id);
    EXPECT_EQ(lc.force_always_relay, c.relay);
    EXPECT_EQ(lc.other_server, c.other);
    EXPECT_TRUE(lc.relay_only);
    EXPECT_TRUE(lc.webrtc_turn_only);
  }
}

TEST_F(SessionInitTest, KindsOptionsAndSessionId) {
  const std::vector<std::pair<std::string, std::uint8_t>> kinds = {
      {"--file-transfer", kConnFileTransfer},
      {"--port-forward", kConnPortForward},
      {"--rdp", kConnRdp},
      {"--view-camera", kConnViewCamera},
      {"--file-transfer2", kConnDefault},
      {"", kConnDefault},
  };
  for (const auto& [mode, kind] : kinds)
    EXPECT_EQ(init("1", {}, mode).lc->snapshot().conn_type, kind) << mode;

  peer_option("55", "force-always-relay", "y");
  peer_option("56", "force-always-relay", "Y");
  EXPECT_FALSE(init("55").lc->snapshot().force_always_relay);
  EXPECT_TRUE(init("56").lc->snapshot().force_always_relay);

  EXPECT_EQ(init("1", {}, "", 0).lc->snapshot().session_id, 1u);
  EXPECT_EQ(init("1", {}, "", 77).lc->snapshot().session_id, 77u);
  auto s = session_login_init(SessionInit{"", "1", "", {}}, nullptr);
  EXPECT_NE(s.lc->snapshot().session_id, 0u);
  EXPECT_EQ(init("1").password, "pw");
}

TEST(SessionCopies, ShareHandlesAndCopyValues) {
  Session a;
  a.close_state["k"] = "v";
  Session b = a;
  b.close_state["k"] = "w";
  b.keyboard->set(false);
  b.lc->write([](SessionLoginConfig& c) { c.id = "shared"; });
  EXPECT_EQ(a.close_state["k"], "v");
  EXPECT_FALSE(a.keyboard->get());
  EXPECT_EQ(a.peer_id(), "shared");
}

// Items sent while no loop runs are lost; once a sender is stored they arrive in order, from
// many threads at once.
TEST(SessionSend, ItemsReachTheLoopInOrderFromManyThreads) {
  Session s;
  s.send_data(SessionData::Close{});
  auto channel =
      vqz_common::runtime::make_unbounded_channel<SessionData>(boost::asio::system_executor());
  s.sender->replace(channel.sender);
  channel.sender.reset();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([s, t] {
      for (int i = 0; i < kEach; ++i) {
        vqz::Message m;
        m.mut_misc().set_full_speed_fps(static_cast<std::uint32_t>(t * kEach + i));
        s.send_message(std::move(m));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> last(kThreads, -1);
  int n = 0;
  while (auto item = channel.receiver.try_receive()) {
    auto* m = std::get_if<SessionData::Message>(&item->item);
    ASSERT_NE(m, nullptr);
    int v = static_cast<int>(m->message.misc().full_speed_fps());
    EXPECT_GT(v % kEach, last[v / kEach]);
    last[v / kEach] = v % kEach;
    ++n;
  }
  EXPECT_EQ(n, kThreads * kEach);
  // The window's close takes the sender: the loop's channel closes.
  EXPECT_TRUE(s.sender->take());
  EXPECT_TRUE(channel.receiver.closed());
  s.send_data(SessionData::Close{});
}

}  // namespace
}  // namespace libquorvane::client
