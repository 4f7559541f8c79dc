// The controlled side of a connection in the per-user server ("--server") as a real process:
// registered with the test ID server, reached by a controlling peer through the relay, it greets
// with its Hash, tells the peer which permissions are off, refuses a login that names no ID of
// this device with "Offline", and refuses a peer outside its address whitelist
// before anything else. Run as an account that is not root beside a stand-in connection manager
// of that account, a login that reaches the local approval tells the manager of it, and the
// manager hears of the end when the peer leaves. Each test runs in namespaces of its own
// (server_e2e_fixture.h).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/base/proto/message_codec.h"
#include "src/ipc/ipc_client.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/support/fake_cm.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace {

using namespace server_e2e;

// The connection's talk with a peer, for both fixtures.
template <class Base>
class ConnectionTalkTest : public Base {
 protected:
  // Connects to `id` through the relay and collects the messages the connection sends; a
  // login request goes out once `login_after` messages have arrived (never when negative).
  struct Session {
    base::Result<void> connected = base::make_error("not run");
    std::vector<vqz::Message> received;
    bool ended = false;
  };
  Session talk(const std::string& id, int login_after) {
    test_rendezvous::TestPeer peer(this->peer_settings());
    return run([](test_rendezvous::TestPeer& peer, std::string id,
                  int login_after) -> asio::awaitable<Session> {
      Session s;
      auto connection = co_await peer.connect(id);
      if (!connection) {
        s.connected = std::unexpected(connection.error());
        co_return s;
      }
      s.connected = {};
      for (int i = 0; i < 12; ++i) {
        if (static_cast<int>(s.received.size()) == login_after) {
          vqz::Message login;
          login.mut_login_request().my_id = "123456789";
          login.mut_login_request().my_name = "e2e peer";
          if (!co_await test_rendezvous::send_message(connection->stream, login)) break;
        }
        auto message = co_await test_rendezvous::receive_message(connection->stream, 4000);
        if (!message) {
          s.ended = true;
          break;
        }
        s.received.push_back(std::move(*message));
        if (s.received.back().has_login_response()) login_after = -1;
      }
      co_return s;
    }(peer, id, login_after));
  }
};

using ConnectionServerTest = ConnectionTalkTest<RegisteredServerTest>;
// The server as a user who is not root (uid 65534) with a connection manager of that user.
using ConnectionServerAsUserTest = ConnectionTalkTest<RegisteredUserServerTest>;

// The first record line from `from` on that is a value of `kind` (its tag in the frame's JSON),
// or the record's size.
std::size_t first_value_of(const std::vector<std::string>& frames, const std::string& kind,
                           std::size_t from = 0) {
  for (std::size_t i = from; i < frames.size(); ++i) {
    if (frames[i].starts_with("value ") &&
        frames[i].find("{\"t\":\"" + kind + "\"") != std::string::npos)
      return i;
  }
  return frames.size();
}

bool permission_off(const vqz::Message& m, vqz::PermissionInfo_Permission permission) {
  return m.has_misc() && m.misc().has_permission_info() &&
         m.misc().permission_info().permission == permission && !m.misc().permission_info().enabled;
}

TEST_F(ConnectionServerTest, GreetsWithHashThenTheOffPermissionsAndRefusesTheLogin) {
  const std::string id = start_registered(
      {{"enable-clipboard", "N"}, {"enable-audio", "N"}, {"enable-keyboard", "n"}});
  ASSERT_FALSE(id.empty()) << diagnostics();
  Session s = talk(id, 3);
  ASSERT_TRUE(s.connected) << s.connected.error().message() << "\n" << diagnostics();
  ASSERT_GE(s.received.size(), 4u) << diagnostics();
  ASSERT_TRUE(s.received[0].has_hash());
  EXPECT_EQ(s.received[0].hash().challenge.size(), 6u);
  EXPECT_TRUE(permission_off(s.received[1], vqz::PermissionInfo_Permission::Clipboard));
  EXPECT_TRUE(permission_off(s.received[2], vqz::PermissionInfo_Permission::Audio));
  const vqz::Message* refusal = nullptr;
  for (const auto& m : s.received) {
    if (m.has_login_response()) refusal = &m;
  }
  ASSERT_NE(refusal, nullptr) << diagnostics();
  EXPECT_EQ(refusal->login_response().error(), "Offline");
  EXPECT_TRUE(s.ended);
  EXPECT_TRUE(wait_log("Connection closed: End")) << diagnostics();
  EXPECT_TRUE(wait_log("connection loop exited")) << diagnostics();
}

// The main window's "end the sessions" over the server's main channel reaches a connection that
// is still at its greeting: it tells the peer and ends as on the connection manager's close.
TEST_F(ConnectionServerTest, EndingTheSessionsOverIpcClosesTheConnection) {
  const std::string id = start_registered({});
  ASSERT_FALSE(id.empty()) << diagnostics();
  test_rendezvous::TestPeer peer(peer_settings());
  struct Outcome {
    std::string error;
    bool greeted = false;
    bool ended = false;
  };
  const Outcome outcome =
      run([](test_rendezvous::TestPeer& peer, std::string id) -> asio::awaitable<Outcome> {
        Outcome o;
        auto connection = co_await peer.connect(id);
        if (!connection) {
          o.error = connection.error().message();
          co_return o;
        }
        auto hash = co_await test_rendezvous::receive_message(connection->stream, 4000);
        o.greeted = hash && hash->has_hash();
        if (!o.greeted) co_return o;
        auto ipc = co_await libquorvane::ipc::ipc_connect(1000, "");
        if (!ipc) {
          o.error = ipc.error().message();
          co_return o;
        }
        // A named value: g++ 12 frees a braced temporary of a co_await twice.
        const libquorvane::ipc::Data end_sessions{libquorvane::ipc::data::Config{
            libquorvane::ipc::ConfigItem{"internal-end-sessions", "Y"}}};
        auto sent = co_await libquorvane::ipc::ipc_send(*ipc, end_sessions);
        if (!sent) {
          o.error = sent.error().message();
          co_return o;
        }
        // The permission notices may still come first; the stream then ends.
        for (int i = 0; i < 20; ++i) {
          if (!co_await test_rendezvous::receive_message(connection->stream, 8000)) {
            o.ended = true;
            break;
          }
        }
        co_return o;
      }(peer, id));
  ASSERT_TRUE(outcome.error.empty()) << outcome.error << "\n" << diagnostics();
  ASSERT_TRUE(outcome.greeted) << diagnostics();
  EXPECT_TRUE(outcome.ended) << diagnostics();
  EXPECT_TRUE(wait_log("Connection closed: connection manager")) << diagnostics();
  EXPECT_TRUE(wait_log("connection loop exited")) << diagnostics();
}

TEST_F(ConnectionServerTest, PeerOutsideTheWhitelistIsRefusedBeforeTheHash) {
  const std::string id = start_registered({{"whitelist", "10.0.0.0/8,192.168.1.5"}});
  ASSERT_FALSE(id.empty()) << diagnostics();
  Session s = talk(id, -1);
  ASSERT_TRUE(s.connected) << s.connected.error().message() << "\n" << diagnostics();
  ASSERT_EQ(s.received.size(), 1u) << diagnostics();
  ASSERT_TRUE(s.received[0].has_login_response());
  EXPECT_EQ(s.received[0].login_response().error(), "Your ip is blocked by the peer");
  EXPECT_TRUE(s.ended);
}

// A login naming this device under approve-mode "click" waits for the local user: the
// connection starts its link, which reaches the user's own connection manager, and the manager
// gets the login notice; when the peer leaves, the manager hears the connection is gone.
TEST_F(ConnectionServerAsUserTest, LoginReachesTheUsersConnectionManagerAndItsEndFollows) {
  const fs::path record = home_->root() / "cm-record.txt";
  test_support::FakeCmOptions cm_options;
  cm_options.app_name = std::string(libquorvane::common::kAppName);
  cm_options.record = record;
  cm_options.uid = kUser;
  test_support::FakeCm cm(std::move(cm_options));
  ASSERT_TRUE(cm.wait_ready()) << ::testing::PrintToString(cm.records());
  const std::string id = start_registered({{"approve-mode", "click"}});
  ASSERT_FALSE(id.empty()) << diagnostics();

  test_rendezvous::TestPeer peer(peer_settings());
  struct Outcome {
    base::Result<void> connected = base::make_error("not run");
    bool hash = false;
    bool login_noticed = false;
    std::vector<vqz::Message> after_login;
  };
  Outcome outcome = run([](test_rendezvous::TestPeer& peer, std::string id,
                           test_support::FakeCm& cm) -> asio::awaitable<Outcome> {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) {
      o.connected = std::unexpected(connection.error());
      co_return o;
    }
    o.connected = {};
    auto hash = co_await test_rendezvous::receive_message(connection->stream, 4000);
    o.hash = hash && hash->has_hash();
    const auto login = test_rendezvous::login_message({.id = id, .session_id = 77});
    if (!co_await test_rendezvous::send_message(connection->stream, login)) co_return o;
    // The login waits for the local user; the manager has it meanwhile (this loop is the
    // peer's own, so waiting here holds nothing else back).
    o.login_noticed = cm.wait_for(
        [](const std::vector<std::string>& lines) {
          return first_value_of(lines, "Login") < lines.size();
        },
        15s);
    // Whatever the connection sent meanwhile (its remaining permission notices).
    for (;;) {
      auto message = co_await test_rendezvous::receive_message(connection->stream, 300);
      if (!message) break;
      o.after_login.push_back(std::move(*message));
    }
    co_return o;  // the peer leaves: its stream closes here
  }(peer, id, cm));
  ASSERT_TRUE(outcome.connected) << outcome.connected.error().message() << "\n" << diagnostics();
  EXPECT_TRUE(outcome.hash);
  ASSERT_TRUE(outcome.login_noticed) << ::testing::PrintToString(cm.records()) << diagnostics();
  for (const auto& m : outcome.after_login) EXPECT_FALSE(m.has_login_response());

  const auto ended = [](const std::vector<std::string>& lines) {
    const std::size_t login = first_value_of(lines, "Login");
    return first_value_of(lines, "Close", login) < lines.size() ||
           first_value_of(lines, "Disconnected", login) < lines.size();
  };
  EXPECT_TRUE(cm.wait_for(ended, 15s)) << ::testing::PrintToString(cm.records()) << diagnostics();
  const auto records = cm.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(std::count(records.begin(), records.end(), "accepted"), 1)
      << ::testing::PrintToString(records);
  const std::string login_line = records[first_value_of(records, "Login")];
  EXPECT_NE(login_line.find("123456789"), std::string::npos) << login_line;
  EXPECT_NE(login_line.find("e2e peer"), std::string::npos) << login_line;
  EXPECT_TRUE(wait_log("connection loop exited")) << diagnostics();
}

}  // namespace
