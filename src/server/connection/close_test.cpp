#include "src/server/connection/close.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/connection_registries.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/source_test_support.h"
#include "src/server/interfaces/fake_automation.h"
#include "src/server/interfaces/fake_host_views.h"
#include "src/server/interfaces/fake_session_teardown.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using vqz_common::log::LogCapture;

vqz::Message login(std::uint64_t session_id = 7) {
  vqz::Message m;
  m.mut_login_request().my_id = "555";
  m.mut_login_request().my_name = "peer";
  m.mut_login_request().session_id = session_id;
  return m;
}

// Logs the peer in as a remote desktop; a chat message from the peer marks the disconnect
// notice as the dispatcher does. The test keeps the command sender and the to-CM receiver.
struct CloseFixture {
  CloseFixture() {
    h.handlers->set_on_message([this](Connection& conn, const vqz::Message& m) {
      if (!h.conn) {
        h.conn = &conn;
        commands = conn.cm_commands_tx;
        to_cm = std::move(conn.to_cm_rx);
      }
      if (m.has_login_request()) {
        conn.login_request = m.login_request();
        conn.authorized = true;
        conn.authorized_type = raii::kTypeRemoteDesktop;
        conn.lock_after_session_end = lock_after_session_end;
      }
      if (m.has_misc() && m.misc().has_chat_message()) conn.disconnect_notice = true;
      return true;
    });
  }
  void start_and_login() {
    h.start();
    ASSERT_TRUE(h.receive());
    ASSERT_TRUE(h.send(login()));
    for (int i = 0; i < 500 && h.handlers->messages().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    h.on_strand([] {});
  }
  std::vector<std::string> cm_names() {
    std::vector<std::string> out;
    while (auto v = to_cm.try_receive()) out.emplace_back(v->name());
    return out;
  }

  ConnectionHarness h;
  DataSender commands;
  DataReceiver to_cm;
  bool lock_after_session_end = false;
};

std::size_t closed_lines(std::int32_t id) {
  return LogCapture::count(LogCapture::get().text(),
                           "#" + std::to_string(id) + " Connection closed:");
}

TEST(CloseTest, ManagerCloseRacingADisconnectClosesOnceForTheManager) {
  for (int round = 0; round < 20; ++round) {
    LogCapture::get().clear();
    CloseFixture f;
    f.h.fixed_start = 2;  // commands are polled before the peer's end
    f.start_and_login();
    f.commands.send(ipc::Data{ipc::data::Close{}});
    f.h.close_peer();
    ASSERT_TRUE(f.h.wait_done());
    EXPECT_EQ(closed_lines(f.h.id()), 1u);
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Connection closed: connection manager"),
              1u);
    EXPECT_EQ(f.cm_names(), std::vector<std::string>{"Close"});
  }
}

TEST(CloseTest, UnansweredChatEndsWithDisconnectedAndTheManagerCloseWithClose) {
  {
    CloseFixture f;
    f.start_and_login();
    vqz::Message chat;
    chat.mut_misc().mut_chat_message().text = "bye";
    ASSERT_TRUE(f.h.send(chat));
    for (int i = 0; i < 500 && f.h.handlers->messages().size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    f.h.close_peer();
    ASSERT_TRUE(f.h.wait_done());
    EXPECT_EQ(f.cm_names(), std::vector<std::string>{"Disconnected"});
  }
  {
    CloseFixture f;
    f.start_and_login();
    vqz::Message chat;
    chat.mut_misc().mut_chat_message().text = "bye";
    ASSERT_TRUE(f.h.send(chat));
    for (int i = 0; i < 500 && f.h.handlers->messages().size() < 2; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    f.h.on_strand([] {});
    f.commands.send(ipc::Data{ipc::data::Close{}});
    ASSERT_TRUE(f.h.wait_done());
    EXPECT_EQ(f.cm_names(), std::vector<std::string>{"Close"});
  }
}

// Two connections of one peer session: closing the older one does not lock the screen while
// the newer one is authorised; closing the newer one does.
TEST(CloseTest, OnlyTheNewestConnectionOfASessionLocksTheScreen) {
  struct Case {
    std::int32_t other_id;
    std::uint8_t other_type;
    std::uint64_t other_session;
    int locks;
  };
  const Case cases[] = {
      {500, raii::kTypeRemoteDesktop, 7, 0},  // newer, same session
      {10, raii::kTypeRemoteDesktop, 7, 1},   // older
      {500, raii::kTypeFileTransfer, 7, 1},   // newer but not a remote desktop
      {500, raii::kTypeRemoteDesktop, 8, 1},  // another session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other_id);
    CloseFixture f;
    {
      auto locked = f.h.registries->authed_conns.lock();
      raii::AuthedConn other;
      other.peer_id = "555";
      other.name = "peer";
      other.session_id = c.other_session;
      other.conn_id = c.other_id;
      other.conn_type = c.other_type;
      locked.conns.push_back(std::move(other));
    }
    f.lock_after_session_end = true;
    f.start_and_login();
    f.h.close_peer();
    ASSERT_TRUE(f.h.wait_done());
    EXPECT_EQ(f.h.input->locks.load(), c.locks);
    {
      auto locked = f.h.registries->authed_conns.lock();
      std::erase_if(locked.conns,
                    [&](const raii::AuthedConn& r) { return r.conn_id == c.other_id; });
    }
  }
  // A close that does not allow the lock never locks.
  CloseFixture f;
  f.lock_after_session_end = true;
  f.start_and_login();
  f.commands.send(ipc::Data{ipc::data::CmErr{"broken"}});
  ASSERT_TRUE(f.h.wait_done());
  EXPECT_EQ(f.h.input->locks.load(), 0);
}

TEST(CloseTest, CleanUpAfterTheLoopInOrder) {
  LogCapture::get().clear();
  CloseFixture f;
  vqz::ControlPermissions permissions;
  permissions.permissions = 0;
  f.h.start([&](ConnectionArgs& args) { args.control_permissions = permissions; });
  ASSERT_TRUE(f.h.receive());
  ASSERT_TRUE(f.h.send(login()));
  for (int i = 0; i < 500 && f.h.handlers->messages().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  f.h.on_strand([&] {
    f.h.server->add_connection(f.h.conn->subscriber);
    f.h.server->service("monitor0")->subscribe(f.h.conn->subscriber);
  });
  EXPECT_TRUE(f.h.registries->control_permissions.contains(f.h.id()));
  f.h.privacy_mode->owner = f.h.id();
  f.h.close_peer();
  ASSERT_TRUE(f.h.wait_done());
  const std::string id = std::to_string(f.h.id());
  EXPECT_EQ(f.h.host_views->calls(),
            (std::vector<std::string>{"files " + id, "process " + id, "windows " + id}));
  EXPECT_EQ(f.h.automation->gone(), std::vector<std::int32_t>{f.h.id()});
  EXPECT_TRUE(f.h.audio_input->inputs().empty());  // no call of its own to give back
  EXPECT_EQ(f.h.privacy_mode->turn_offs.load(), 1);
  EXPECT_EQ(f.h.video->calls(), std::vector<std::string>{"gone " + id});
  EXPECT_TRUE(f.h.server->connections().empty());
  EXPECT_FALSE(f.h.server->service("monitor0")->is_subscribed(f.h.id()));
  EXPECT_EQ(f.h.input->recorder_stops.load(), 1);
  const std::string log = LogCapture::get().text();
  const auto closed = log.find("#" + id + " Connection closed: Reset by the peer");
  const auto exited = log.find("#" + id + " connection loop exited");
  ASSERT_NE(closed, std::string::npos);
  ASSERT_NE(exited, std::string::npos);
  EXPECT_LT(closed, exited);
  EXPECT_FALSE(f.h.registries->live_ids.contains(f.h.id()));
  EXPECT_FALSE(f.h.sessions->contains(f.h.id()));
  EXPECT_FALSE(f.h.registries->control_permissions.contains(f.h.id()));
}

// When the loops end the connection's own authorised record is still listed (it leaves with the
// record): the cursor recorder stops when no other remote desktop is left, and only then.
TEST(CloseTest, TheLastRemoteDesktopStopsTheCursorRecorder) {
  for (bool other_remote : {false, true}) {
    SCOPED_TRACE(other_remote);
    CloseFixture f;
    if (other_remote) {
      raii::AuthedConn other;
      other.conn_id = 500;
      other.conn_type = raii::kTypeRemoteDesktop;
      f.h.registries->authed_conns.lock().conns.push_back(std::move(other));
    }
    f.start_and_login();
    f.h.on_strand([&] {
      raii::AuthedConn own;
      own.conn_id = f.h.id();
      own.conn_type = raii::kTypeRemoteDesktop;
      f.h.conn->authed_guard.emplace(
          std::move(own), std::make_shared<interfaces::FakeSessionTeardown>(), f.h.registries);
    });
    f.h.close_peer();
    ASSERT_TRUE(f.h.wait_done());
    EXPECT_EQ(f.h.input->recorder_stops.load(), other_remote ? 0 : 1);
  }
}

// The last two remote desktops closing together (the manager's window closed, every session
// ended over the IPC): each is past its loops before either record has left the list. The later
// of them is the last one and stops the recorder; the earlier one, with the other still
// watching, does not.
TEST(CloseTest, TwoRemoteDesktopsClosingTogetherStopTheCursorRecorder) {
  auto registries = std::make_shared<ConnectionRegistries>();
  auto input = std::make_shared<interfaces::FakeInput>();
  testing::RecordFixture first;
  testing::RecordFixture second;
  second.conn->id = 8;
  second.conn->subscriber.id = 8;
  for (testing::RecordFixture* f : {&first, &second}) {
    f->login("1.3.0", raii::kTypeRemoteDesktop);
    f->conn->deps.registries = registries;
    f->conn->deps.input = input;
    f->conn->deps.host_views = std::make_shared<interfaces::FakeHostViews>();
    f->conn->deps.automation = std::make_shared<interfaces::FakeAutomation>();
    raii::AuthedConn record;
    record.conn_id = f->conn->id;
    record.conn_type = raii::kTypeRemoteDesktop;
    f->conn->authed_guard.emplace(std::move(record),
                                  std::make_shared<interfaces::FakeSessionTeardown>(), registries);
  }
  first.run(after_loops(*first.conn, LoopEnd::kClosed));
  EXPECT_EQ(input->recorder_stops.load(), 0);
  second.run(after_loops(*second.conn, LoopEnd::kClosed));
  EXPECT_EQ(input->recorder_stops.load(), 1);
}

// The commands the peer started without a terminal end with its connection, once: nobody is
// left to read their output or to cancel them.
TEST(CloseTest, TheConnectionsCommandsEndWithIt) {
  testing::RecordFixture f;
  f.login("1.3.0", raii::kTypeTerminal);
  f.conn->deps.host_views = std::make_shared<interfaces::FakeHostViews>();
  f.conn->deps.automation = std::make_shared<interfaces::FakeAutomation>();
  f.run(on_close(*f.conn, "Reset by the peer", false));
  f.run(on_close(*f.conn, "End", true));
  EXPECT_EQ(LogCapture::count(f.session->calls(), "processes end " + std::to_string(f.conn->id)),
            1u);
}

TEST(CloseTest, RefusedLoginEndsWithEnd) {
  LogCapture::get().clear();
  ConnectionHarness h;
  h.handlers->set_on_message([](Connection&, const vqz::Message&) { return false; });
  h.start();
  ASSERT_TRUE(h.receive());
  ASSERT_TRUE(h.send(login()));
  ASSERT_TRUE(h.wait_done());
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "#" + std::to_string(h.id()) + " Connection closed: End"),
            1u);
}

TEST(CloseTest, GoneServerSkipsItsStep) {
  CloseFixture f;
  f.h.server->set_gone(true);
  f.start_and_login();
  f.h.close_peer();
  ASSERT_TRUE(f.h.wait_done());
  EXPECT_TRUE(f.h.server->locks().empty());
}

}  // namespace
}  // namespace libquorvane::server::connection
