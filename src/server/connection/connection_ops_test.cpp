#include "src/server/connection/connection_ops.h"

#include <gtest/gtest.h>

#include "src/server/connection/connection_test_support.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;

// A connection whose peer relays its cursor and watches display 0 of two.
struct OpsFixture {
  OpsFixture() {
    h.displays->set({{0, 0, 1920, 1080, 1.0}, {1920, 0, 1280, 1024, 2.0}});
    h.handlers->set_on_message([this](Connection& conn, const vqz::Message&) {
      h.conn = &conn;
      conn.cursor_relay = true;
      conn.current_display = 0;
      return true;
    });
    h.start();
    EXPECT_TRUE(h.receive());
    vqz::Message hello;
    hello.mut_test_delay().from_client = true;
    EXPECT_TRUE(h.send(hello));
    for (int i = 0; i < 500 && h.handlers->messages().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    h.on_strand([] {});
  }
  void queue(vqz::Message message) {
    h.input->outbound().send(
        service::QueuedMessage{h.time.now(), std::make_shared<vqz::Message>(std::move(message))});
  }
  ConnectionHarness h;
};

vqz::Message cursor_at(std::int32_t x, std::int32_t y) {
  vqz::Message m;
  m.mut_cursor_position().x = x;
  m.mut_cursor_position().y = y;
  return m;
}

TEST(ConnectionOpsTest, CursorOnAnotherDisplayIsFollowedThenForwarded) {
  OpsFixture f;
  // Outside every display (the second one's scale halves its reach), then on the current one:
  // only the positions themselves arrive.
  for (auto [x, y] : {std::pair{2600, 10}, std::pair{5, 5}}) {
    f.queue(cursor_at(x, y));
    auto got = f.h.receive_until([](const vqz::Message& m) { return !m.has_test_delay(); });
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->has_cursor_position()) << x;
  }
  f.queue(cursor_at(2000, 10));
  auto follow = f.h.receive_until([](const vqz::Message& m) { return !m.has_test_delay(); });
  ASSERT_TRUE(follow && follow->has_misc() && follow->misc().has_follow_current_display());
  EXPECT_EQ(follow->misc().follow_current_display(), 1);
  auto position = f.h.receive_until([](const vqz::Message& m) { return !m.has_test_delay(); });
  ASSERT_TRUE(position && position->has_cursor_position());

  f.h.on_strand([&] { f.h.conn->multi_display = true; });
  f.queue(cursor_at(2000, 10));
  auto only = f.h.receive_until([](const vqz::Message& m) { return !m.has_test_delay(); });
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->has_cursor_position());
}

TEST(ConnectionOpsTest, PeerInfoRefreshesEveryVideoServiceAndAnIndexOnlyItsOwn) {
  OpsFixture f;
  vqz::Message info;
  info.mut_peer_info().version = "1.5.1";
  f.queue(info);
  auto got = f.h.receive_until([](const vqz::Message& m) { return m.has_peer_info(); });
  ASSERT_TRUE(got);
  for (const char* name : {"monitor0", "monitor1", "camera0"}) {
    EXPECT_EQ(f.h.server->service(name)->option_calls(), std::vector<std::string>{"refresh=1"})
        << name;
  }
  EXPECT_TRUE(f.h.server->service("audio")->option_calls().empty());

  f.h.on_strand([&] {
    f.h.conn->is_view_camera = true;
    refresh_video(*f.h.conn, 0);
  });
  EXPECT_EQ(f.h.server->service("camera0")->option_calls().size(), 2u);
  EXPECT_EQ(f.h.server->service("monitor0")->option_calls().size(), 1u);
}

TEST(ConnectionOpsTest, OldPeerGetsTheTextOfSeveralClipboards) {
  OpsFixture f;
  f.h.on_strand([&] {
    vqz::LoginRequest login;
    login.version = "1.2.9";
    login.my_platform = "Windows";
    f.h.conn->login_request = login;
  });
  vqz::Message several;
  auto& image = several.mut_multi_clipboards().clipboards.emplace_back();
  image.format = vqz::ClipboardFormat::ImagePng;
  auto& text = several.mut_multi_clipboards().clipboards.emplace_back();
  text.format = vqz::ClipboardFormat::Text;
  text.content = base::proto::Bytes(std::vector<std::uint8_t>{'h', 'i'});
  f.queue(several);
  auto got = f.h.receive_until([](const vqz::Message& m) { return !m.has_test_delay(); });
  ASSERT_TRUE(got && got->has_clipboard());
  EXPECT_EQ(got->clipboard().content.to_vector(), (std::vector<std::uint8_t>{'h', 'i'}));
}

}  // namespace
}  // namespace libquorvane::server::connection
