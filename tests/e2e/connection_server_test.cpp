// The controlled side of a connection in the per-user server ("--server") as a real process:
// registered with the test ID server, reached by a controlling peer through the relay, it greets
// with its Hash, tells the peer which permissions are off, refuses a login that names no ID of
// this device with "Offline", and refuses a peer outside its address whitelist
// before anything else. Each test runs in namespaces of its own (server_e2e_fixture.h).
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/proto/message_codec.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace {

using namespace server_e2e;
using test_rendezvous::TestRendezvousProcess;

class ConnectionServerTest : public ServerProcessTest {
 protected:
  std::vector<fs::path> programs() const override {
    return {kProgram, fs::path(TestRendezvousProcess::executable())};
  }

  // Starts the ID server and the server with `options` and waits for its registration; the ID
  // the peer dials, or "" (the failure recorded).
  std::string start_registered(std::map<std::string, std::string> options) {
    auto rendezvous = TestRendezvousProcess::start({"--max-seconds=60"});
    if (!rendezvous) {
      ADD_FAILURE() << rendezvous.error().message();
      return {};
    }
    rendezvous_.emplace(std::move(*rendezvous));
    options["custom-rendezvous-server"] = rendezvous_->address("rendezvous");
    options["key"] = rendezvous_->key();
    write_options(options);
    auto display = test_support::Xvfb::start();
    if (!display) {
      ADD_FAILURE() << display.error().message();
      return {};
    }
    display_ = std::move(*display);
    auto env = server_env();
    env["PELVANTOR_TEST_RELAY_SERVER"] = rendezvous_->address("relay");
    Program& server = start_program(kProgram, {"--server"}, env);
    if (!server.started()) {
      ADD_FAILURE() << "the server did not start";
      return {};
    }
    return wait_registered(*rendezvous_);
  }

  // Connects to `id` through the relay and collects the messages the connection sends; a
  // login request goes out once `login_after` messages have arrived (never when negative).
  struct Session {
    base::Result<void> connected = base::make_error("not run");
    std::vector<vqz::Message> received;
    bool ended = false;
  };
  Session talk(const std::string& id, int login_after) {
    test_rendezvous::PeerSettings settings;
    settings.rendezvous = rendezvous_->address("rendezvous");
    settings.server_key = rendezvous_->key();
    test_rendezvous::TestPeer peer(settings);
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

  // The host's ID once the ID server confirmed its key, "" when it did not in time.
  static std::string wait_registered(TestRendezvousProcess& rendezvous) {
    auto event = rendezvous.wait_event("register-pk ", 15s);
    if (!event) return {};
    const std::string rest = event->substr(std::string("register-pk ").size());
    if (rest.find(" result=OK pk=32 ") == std::string::npos) return {};
    return rest.substr(0, rest.find(' '));
  }

  std::optional<TestRendezvousProcess> rendezvous_;
};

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

}  // namespace
