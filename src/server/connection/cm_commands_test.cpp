#include "src/server/connection/cm_commands.h"

#include <gtest/gtest.h>

#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/connection_test_support.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using vqz_common::log::LogCapture;
using P = vqz::PermissionInfo_Permission;
using State = vqz::BackNotification_PrivacyModeState;

bool is_permission(const vqz::Message& m) { return m.has_misc() && m.misc().has_permission_info(); }

// A running connection whose command channel and to-CM channel the test holds; `authorised`
// logs the peer in first (the login handling is scripted).
struct CommandFixture {
  explicit CommandFixture(bool authorised, std::function<void(Connection&)> setup = {}) {
    h.handlers->set_on_message([this, authorised, setup](Connection& conn, const vqz::Message&) {
      if (h.conn) return true;
      h.conn = &conn;
      commands = conn.cm_commands_tx;
      to_cm = std::move(conn.to_cm_rx);
      conn.authorized = authorised;
      if (authorised) conn.authorized_type = raii::kTypeRemoteDesktop;
      if (setup) setup(conn);
      return true;
    });
  }
  void start() {
    h.start();
    EXPECT_TRUE(h.receive());  // Hash
    vqz::Message hello;
    hello.mut_test_delay().from_client = true;
    EXPECT_TRUE(h.send(hello));
    for (int i = 0; i < 500 && h.handlers->messages().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    h.on_strand([] {});
  }
  void command(ipc::Data value) { commands.send(std::move(value)); }
  // The next message of the peer other than a delay probe.
  std::optional<vqz::Message> next(std::uint64_t ms = 3000) {
    return h.receive_until([](const vqz::Message& m) { return !m.has_test_delay(); }, ms);
  }
  std::vector<ipc::Data> cm_values() {
    std::vector<ipc::Data> out;
    h.on_strand([&] {
      while (auto v = to_cm.try_receive()) out.push_back(std::move(*v));
    });
    return out;
  }
  void subscribe(const std::string& service) {
    h.on_strand([&] { h.server->service(service)->subscribe(h.conn->subscriber); });
  }
  bool subscribed(const std::string& service) {
    return h.server->service(service)->is_subscribed(h.id());
  }

  ConnectionHarness h;
  DataSender commands;
  DataReceiver to_cm;
};

ipc::Data switch_permission(std::string name, bool enabled) {
  return ipc::Data{ipc::data::SwitchPermission{std::move(name), enabled}};
}

TEST(CmCommandsTest, KeyboardOffDropsClipboardAndCursorUnlessTheRemoteCursorIsShown) {
  for (bool show_remote_cursor : {false, true}) {
    SCOPED_TRACE(show_remote_cursor);
    CommandFixture f(true, [&](Connection& conn) { conn.show_remote_cursor = show_remote_cursor; });
    f.start();
    f.subscribe("clipboard");
    f.subscribe("mouse_cursor");
    f.command(switch_permission("keyboard", false));
    auto notice = f.next();
    ASSERT_TRUE(notice && is_permission(*notice));
    EXPECT_EQ(notice->misc().permission_info().permission, P::Keyboard);
    EXPECT_FALSE(notice->misc().permission_info().enabled);
    f.h.on_strand([] {});
    EXPECT_FALSE(f.subscribed("clipboard"));
    EXPECT_EQ(f.subscribed("mouse_cursor"), show_remote_cursor);
    // Back on: both return (the cursor one only when it had gone).
    f.command(switch_permission("keyboard", true));
    ASSERT_TRUE(f.next());
    f.h.on_strand([] {});
    EXPECT_TRUE(f.subscribed("clipboard"));
    EXPECT_TRUE(f.subscribed("mouse_cursor"));
  }
}

TEST(CmCommandsTest, PeerKeyboardOptionCountsForTheCursorService) {
  CommandFixture f(true, [](Connection& conn) { conn.disable_keyboard = true; });
  f.start();
  f.command(switch_permission("keyboard", true));
  ASSERT_TRUE(f.next());
  f.h.on_strand([] {});
  EXPECT_FALSE(f.subscribed("mouse_cursor"));
  EXPECT_FALSE(f.subscribed("clipboard"));
}

TEST(CmCommandsTest, OneWayClipboardNeverSubscribesTheClipboard) {
  CommandFixture f(true);
  f.h.set_builtin("one-way-clipboard-redirection", "Y");
  f.start();
  for (const char* name : {"clipboard", "keyboard"}) {
    f.command(switch_permission(name, true));
    ASSERT_TRUE(f.next());
  }
  f.h.on_strand([] {});
  EXPECT_TRUE(f.h.server->service("clipboard")->calls().empty());
  EXPECT_TRUE(f.subscribed("mouse_cursor"));
}

TEST(CmCommandsTest, AudioBeforeLoginChangesTheFlagOnly) {
  CommandFixture f(false);
  f.start();
  f.command(switch_permission("audio", true));
  auto notice = f.next();
  ASSERT_TRUE(notice && is_permission(*notice));
  EXPECT_EQ(notice->misc().permission_info().permission, P::Audio);
  EXPECT_TRUE(notice->misc().permission_info().enabled);
  f.h.on_strand([] {});
  EXPECT_TRUE(f.h.server->service("audio")->calls().empty());

  CommandFixture camera(true,
                        [](Connection& conn) { conn.authorized_type = raii::kTypeViewCamera; });
  camera.start();
  camera.command(switch_permission("audio", true));
  ASSERT_TRUE(camera.next());
  camera.h.on_strand([] {});
  EXPECT_TRUE(camera.h.server->service("audio")->calls().empty());
  camera.h.on_strand([&] { camera.h.conn->voice_call_active = true; });
  camera.command(switch_permission("audio", true));
  ASSERT_TRUE(camera.next());
  camera.h.on_strand([] {});
  EXPECT_TRUE(camera.subscribed("audio"));
}

// Before the login (a switch in the accept window) and on a camera view, the desktop's
// clipboard and cursor shapes stay unsubscribed; the flag and its notice still change.
TEST(CmCommandsTest, ClipboardAndCursorGoOnlyToALoggedInDesktopSession) {
  struct Case {
    const char* name;
    bool authorised;
    std::uint8_t type;
  };
  for (const Case c : {Case{"not logged in", false, raii::kTypeUnknown},
                       Case{"camera view", true, raii::kTypeViewCamera}}) {
    for (const char* permission : {"keyboard", "clipboard"}) {
      SCOPED_TRACE(std::string(c.name) + " " + permission);
      CommandFixture f(c.authorised, [&](Connection& conn) {
        conn.authorized_type = c.type;
        conn.keyboard = conn.clipboard = false;
      });
      f.start();
      f.command(switch_permission(permission, true));
      auto notice = f.next();
      ASSERT_TRUE(notice && is_permission(*notice));
      EXPECT_TRUE(notice->misc().permission_info().enabled);
      f.command(switch_permission(std::string(permission) == "keyboard" ? "clipboard" : "keyboard",
                                  true));
      ASSERT_TRUE(f.next());
      f.h.on_strand([] {});
      EXPECT_TRUE(f.h.conn->keyboard && f.h.conn->clipboard);
      EXPECT_FALSE(f.subscribed("clipboard"));
      EXPECT_FALSE(f.subscribed("mouse_cursor"));
    }
  }
}

TEST(CmCommandsTest, FlagsByNameAndUnknownNamesOnlyLog) {
  CommandFixture f(true);
  f.start();
  const std::pair<const char*, P> names[] = {{"file", P::File},
                                             {"restart", P::Restart},
                                             {"recording", P::Recording},
                                             {"block_input", P::BlockInput}};
  for (const auto& [name, permission] : names) {
    f.command(switch_permission(name, false));
    auto notice = f.next();
    ASSERT_TRUE(notice && is_permission(*notice)) << name;
    EXPECT_EQ(notice->misc().permission_info().permission, permission);
  }
  LogCapture::get().clear();
  f.command(switch_permission("warp_drive", true));
  f.command(ipc::Data{ipc::data::ChatMessage{"hello"}});
  auto chat = f.next();
  ASSERT_TRUE(chat && chat->has_misc() && chat->misc().has_chat_message());
  EXPECT_EQ(chat->misc().chat_message().text, "hello");
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "Change permission warp_drive -> true"),
            1u);
  bool file = true;
  f.h.on_strand([&] { file = f.h.conn->file; });
  EXPECT_FALSE(file);
}

TEST(CmCommandsTest, PrivacyModeOffFailingKeepsTheFlagAndTellsTheWindow) {
  CommandFixture f(true);
  f.h.privacy_mode->owner = f.h.id();
  f.h.privacy_mode->failure = "the screen is gone";
  f.h.privacy_mode->key = "privacy_mode_impl_x";
  f.start();
  f.command(switch_permission("privacy_mode", false));
  auto notice = f.next();
  ASSERT_TRUE(notice && notice->has_misc() && notice->misc().has_back_notification());
  EXPECT_EQ(notice->misc().back_notification().privacy_mode_state(), State::PrvOffFailed);
  EXPECT_EQ(notice->misc().back_notification().details, "the screen is gone");
  EXPECT_EQ(notice->misc().back_notification().impl_key, "privacy_mode_impl_x");
  EXPECT_FALSE(f.h.receive(300));  // no PermissionInfo
  auto cm = f.cm_values();
  ASSERT_EQ(cm.size(), 1u);
  ASSERT_TRUE(cm[0].get<ipc::data::SwitchPermission>());
  EXPECT_EQ(cm[0].get<ipc::data::SwitchPermission>()->name, "privacy_mode");
  EXPECT_TRUE(cm[0].get<ipc::data::SwitchPermission>()->enabled);

  f.h.privacy_mode->failure.reset();
  f.command(switch_permission("privacy_mode", false));
  auto off = f.next();
  ASSERT_TRUE(off && off->misc().has_back_notification());
  EXPECT_EQ(off->misc().back_notification().privacy_mode_state(), State::PrvOffByPeer);
  EXPECT_EQ(off->misc().back_notification().impl_key, "privacy_mode_impl_x");
  auto permission = f.next();
  ASSERT_TRUE(permission && is_permission(*permission));
  EXPECT_EQ(permission->misc().permission_info().permission, P::PrivacyMode);
  EXPECT_FALSE(permission->misc().permission_info().enabled);
}

TEST(CmCommandsTest, PrivacyModeStatesRawMessagesAndExpectedErrors) {
  CommandFixture f(true);
  f.start();
  const std::pair<ipc::PrivacyModeState, State> states[] = {
      {ipc::PrivacyModeState{ipc::privacy::OffSucceeded{}}, State::PrvOffSucceeded},
      {ipc::PrivacyModeState{ipc::privacy::OffByPeer{}}, State::PrvOffByPeer},
      {ipc::PrivacyModeState{ipc::privacy::OffUnknown{}}, State::PrvOffUnknown}};
  for (const auto& [ipc_state, state] : states) {
    f.command(ipc::Data{ipc::data::PrivacyModeState{{f.h.id(), ipc_state, "key-1"}}});
    auto notice = f.next();
    ASSERT_TRUE(notice && notice->misc().has_back_notification());
    EXPECT_EQ(notice->misc().back_notification().privacy_mode_state(), state);
    EXPECT_EQ(notice->misc().back_notification().impl_key, "key-1");
  }
  vqz::Message raw;
  raw.mut_misc().set_chat_message(vqz::ChatMessage{});
  raw.mut_misc().mut_chat_message().text = "raw";
  auto bytes = base::proto::message_write_to_bytes(raw);
  ASSERT_TRUE(bytes);
  f.command(ipc::Data{ipc::data::RawMessage{ipc::ByteVector(bytes->begin(), bytes->end())}});
  auto got = f.next();
  ASSERT_TRUE(got && got->misc().has_chat_message());
  EXPECT_EQ(got->misc().chat_message().text, "raw");

  f.command(ipc::Data{ipc::data::CmErr{"expected"}});
  f.command(ipc::Data{ipc::data::ChatMessage{"still here"}});
  ASSERT_TRUE(f.next());
  EXPECT_FALSE(f.h.wait_done(50ms));
  LogCapture::get().clear();
  f.command(ipc::Data{ipc::data::CmErr{"boom"}});
  EXPECT_TRUE(f.h.wait_done());
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(),
                              "Connection closed: connection manager error: boom"),
            1u);
}

TEST(CmCommandsTest, AuthorizeRunsTheLogonAndEndsWhenItRefuses) {
  CommandFixture f(false);
  int logons = 0;
  f.h.handlers->set_logon([&](Connection& conn) {
    ++logons;
    EXPECT_TRUE(conn.authorized_by_cm);
    EXPECT_FALSE(conn.totp.has_value());
    return logons == 1;
  });
  f.h.set_option("2fa", "{}");
  f.start();
  f.command(ipc::Data{ipc::data::Authorize{}});
  f.command(ipc::Data{ipc::data::ChatMessage{"after"}});
  ASSERT_TRUE(f.next());
  f.command(ipc::Data{ipc::data::Authorize{}});
  EXPECT_TRUE(f.h.wait_done());
  EXPECT_EQ(logons, 2);
}

TEST(CmCommandsTest, FileResultsOfOtherConnectionsAreDropped) {
  struct Recording final : ConnectionHandlers {
    asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message m) override {
      co_return co_await inner->dispatch_message(conn, std::move(m));
    }
    asio::awaitable<bool> send_logon_response(Connection&) override { co_return true; }
    asio::awaitable<void> read_job_result(Connection&, ipc::Data result) override {
      results.push_back(std::move(result));
      co_return;
    }
    std::shared_ptr<testing::ScriptedHandlers> inner;
    std::vector<ipc::Data> results;
  };
  ConnectionHarness h;
  auto recording = std::make_shared<Recording>();
  DataSender commands;
  h.handlers->set_on_message([&](Connection& conn, const vqz::Message&) {
    commands = conn.cm_commands_tx;
    return true;
  });
  recording->inner = h.handlers;
  h.custom_handlers = recording;
  h.start();
  ASSERT_TRUE(h.receive());
  vqz::Message hello;
  hello.mut_test_delay().from_client = true;
  ASSERT_TRUE(h.send(hello));
  for (int i = 0; i < 500 && !commands; ++i) {
    std::this_thread::sleep_for(10ms);
    h.on_strand([] {});
  }
  ASSERT_TRUE(commands);
  commands.send(ipc::Data{ipc::data::FileReadDone{1, 0, h.id() + 1}});
  commands.send(ipc::Data{ipc::data::FileReadDone{2, 0, h.id()}});
  commands.send(ipc::Data{ipc::data::FileReadError{3, 0, "gone", h.id() + 5}});
  h.advance(1s);
  std::size_t count = 0;
  std::int32_t job = 0;
  h.on_strand([&] {
    count = recording->results.size();
    if (count == 1) job = recording->results[0].get<ipc::data::FileReadDone>()->id;
  });
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(job, 2);
}

}  // namespace
}  // namespace libquorvane::server::connection
