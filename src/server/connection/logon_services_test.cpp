#include "src/server/connection/logon_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "libs/base/clock.h"
#include "libs/base/proto/message_codec.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/recording_transport_test_support.h"
#include "src/server/connection/blocking_lanes_test_support.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/fake_time_source.h"
#include "src/server/connection/logon_response.h"
#include "src/server/connection/main_loop.h"
#include "src/server/interfaces/fake_input.h"
#include "src/server/interfaces/fake_logon_host.h"
#include "src/server/interfaces/fake_server_port.h"
#include "src/server/interfaces/fake_terminal_services.h"
#include "src/server/interfaces/fake_video.h"
#include "src/server/interfaces/logon_host.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/login_failure_check/login_failure_check.h"

namespace libquorvane::server::connection {
namespace {

namespace asio = boost::asio;
using interfaces::FakeServerPort;
using vqz_common::log::LogCapture;
using Names = std::set<std::string>;
using namespace std::chrono_literals;

// The server's table as a running server has it, with other sessions' services beside the
// desktop ones: a second display, a camera and another peer's terminal service.
const std::vector<std::string> kTable = {"audio",        "clipboard", "mouse_cursor", "mouse_pos",
                                         "window_focus", "display",   "monitor0",     "monitor1",
                                         "camera0",      "ts_other"};

// One connection over an in-process server of fake services.
struct Rig {
  explicit Rig(std::vector<std::string> table = kTable, std::int32_t id = 7)
      : server(std::make_shared<FakeServerPort>(table)) {
    ConnectionDeps deps;
    deps.time = &time;
    deps.lanes = blocking.lanes;
    deps.video = video;
    deps.input = input;
    deps.terminal_services = terminals;
    deps.get_option = [this](std::string_view key) {
      auto found = options.find(std::string(key));
      return found == options.end() ? std::string() : found->second;
    };
    deps.read_builtin_setting = [this](std::string_view key) {
      auto found = builtins.find(std::string(key));
      return found == builtins.end() ? std::string() : found->second;
    };
    ConnectionArgs args;
    args.id = id;
    args.server = server;
    conn = std::make_unique<Connection>(std::move(args), std::move(deps), io.get_executor());
    conn->subscriber.id = id;
    conn->login_request.emplace();
  }

  // The services of the table the connection is subscribed to.
  Names subscribed() const { return subscribed_by(conn->id); }
  Names subscribed_by(std::int32_t id) const {
    Names out;
    server->with_services(interfaces::ServerLock::kRead, [&](interfaces::ServiceMap& services) {
      for (const auto& [name, service] : services)
        if (service->is_subscribed(id)) out.insert(name);
    });
    return out;
  }

  void run(asio::awaitable<void> step) {
    auto done = asio::co_spawn(io, std::move(step), asio::use_future);
    io.run();
    io.restart();
    done.get();
  }

  FakeTimeSource time;
  asio::io_context io;
  testing::TestConnectionLanes blocking;
  std::shared_ptr<FakeServerPort> server;
  std::shared_ptr<interfaces::FakeVideo> video = std::make_shared<interfaces::FakeVideo>();
  std::shared_ptr<interfaces::FakeInput> input = std::make_shared<interfaces::FakeInput>();
  std::shared_ptr<interfaces::FakeTerminalServices> terminals =
      std::make_shared<interfaces::FakeTerminalServices>();
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> builtins;
  std::unique_ptr<Connection> conn;
};

// Which services a remote-desktop session receives, by its permissions and session options.
// Only the desktop services and the video of its own display are ever subscribed: never
// another display, a camera, or another session's terminal service.
TEST(DesktopServices, ExclusionTable) {
  struct Case {
    const char* name;
    bool keyboard = true, clipboard = true, audio = true;
    bool disable_keyboard = false, disable_clipboard = false, disable_audio = false;
    bool show_remote_cursor = false, follow_remote_window = false;
    const char* one_way = "";
    Names expected;
  };
  const Names base = {"display", "monitor0"};
  auto with = [&](Names extra) {
    extra.insert(base.begin(), base.end());
    return extra;
  };
  const Case cases[] = {
      {.name = "everything on",
       .show_remote_cursor = true,
       .follow_remote_window = true,
       .expected = with({"audio", "clipboard", "mouse_cursor", "mouse_pos", "window_focus"})},
      {.name = "defaults", .expected = with({"audio", "clipboard", "mouse_cursor"})},
      {.name = "view only, cursor hidden", .disable_keyboard = true, .expected = with({"audio"})},
      {.name = "view only, cursor shown",
       .disable_keyboard = true,
       .show_remote_cursor = true,
       .expected = with({"audio", "mouse_cursor", "mouse_pos"})},
      {.name = "keyboard permission off", .keyboard = false, .expected = with({"audio"})},
      {.name = "clipboard permission off",
       .clipboard = false,
       .expected = with({"audio", "mouse_cursor"})},
      {.name = "clipboard disabled by the peer",
       .disable_clipboard = true,
       .expected = with({"audio", "mouse_cursor"})},
      {.name = "one-way clipboard",
       .show_remote_cursor = true,
       .follow_remote_window = true,
       .one_way = "Y",
       .expected = with({"audio", "mouse_cursor", "mouse_pos", "window_focus"})},
      {.name = "one-way clipboard only for exactly Y",
       .one_way = "y",
       .expected = with({"audio", "clipboard", "mouse_cursor"})},
      {.name = "audio permission off",
       .audio = false,
       .expected = with({"clipboard", "mouse_cursor"})},
      {.name = "audio disabled by the peer",
       .disable_audio = true,
       .expected = with({"clipboard", "mouse_cursor"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Connection& conn = *rig.conn;
    conn.keyboard = c.keyboard;
    conn.clipboard = c.clipboard;
    conn.audio = c.audio;
    conn.disable_keyboard = c.disable_keyboard;
    conn.disable_clipboard = c.disable_clipboard;
    conn.disable_audio = c.disable_audio;
    conn.show_remote_cursor = c.show_remote_cursor;
    conn.follow_remote_window = c.follow_remote_window;
    rig.builtins["one-way-clipboard-redirection"] = c.one_way;
    subscribe_desktop_services(conn);
    // One write lock for the whole step; the connection is entered as a live one.
    EXPECT_EQ(rig.server->locks(), std::vector<std::string>{"write"});
    EXPECT_EQ(rig.subscribed(), c.expected);
    EXPECT_TRUE(conn.services.services_subscribed);
    EXPECT_EQ(rig.server->connections(), std::set<service::ConnectionId>{7});
    EXPECT_EQ(rig.input->recorder_starts.load(), 1);
  }
}

TEST(DesktopServices, AutoDisconnectTimeout) {
  struct Case {
    const char* allow;
    const char* timeout;
    std::optional<unsigned> minutes;  // none: no auto disconnect
  };
  const Case cases[] = {
      {"Y", "0", 10},    {"Y", "abc", 10}, {"Y", "-5", 10},         {"Y", "", 10},
      {"Y", "+15", 15},  {"Y", "15", 15},  {"Y", "+", 10},          {"Y", "-", 10},
      {"Y", "++15", 10}, {"Y", " 15", 10}, {"Y", "4294967296", 10}, {"Y", "15m", 10},
      {"y", "15", {}},   {"", "15", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allow) + " / \"" + c.timeout + "\"");
    Rig rig;
    rig.options["allow-auto-disconnect"] = c.allow;
    rig.options["auto-disconnect-timeout"] = c.timeout;
    rig.conn->auto_disconnect_since = rig.time.now() - std::chrono::hours(1);
    rig.time.advance(std::chrono::seconds(5));
    subscribe_desktop_services(*rig.conn);
    if (c.minutes) {
      EXPECT_EQ(rig.conn->auto_disconnect_minutes, *c.minutes);
      EXPECT_EQ(rig.conn->auto_disconnect_since, rig.time.now());
    } else {
      EXPECT_FALSE(rig.conn->auto_disconnect_since);
    }
  }
}

// The video of the chosen display: made and registered when the table lacks it, and the only
// video service subscribed.
TEST(DesktopServices, SecondDisplayOnly) {
  Rig rig({"audio", "monitor0", "camera0"});
  rig.conn->current_display = 1;
  subscribe_desktop_services(*rig.conn);
  EXPECT_EQ(rig.video->calls(), std::vector<std::string>{"new monitor1"});
  ASSERT_TRUE(rig.server->service("monitor1"));
  EXPECT_EQ(rig.subscribed(), (Names{"audio", "monitor1"}));

  // A second connection on the same display finds the service running.
  Rig other({"audio", "monitor0", "monitor1"}, 8);
  other.conn->current_display = 1;
  subscribe_desktop_services(*other.conn);
  EXPECT_TRUE(other.video->calls().empty());
  EXPECT_EQ(other.subscribed(), (Names{"audio", "monitor1"}));

  // No service can be made for the display: the others are still subscribed.
  Rig none({"audio", "monitor0"}, 9);
  none.conn->current_display = 1;
  none.video->no_services = true;
  subscribe_desktop_services(*none.conn);
  EXPECT_EQ(none.subscribed(), (Names{"audio"}));
  EXPECT_FALSE(none.server->service("monitor1"));
}

// Agents and every session kind but remote desktop get nothing; the step runs once per
// connection; a server that is gone is left alone.
TEST(DesktopServices, LeftAlone) {
  for (const char* kind : {"agent", "file transfer", "camera", "terminal", "port forward"}) {
    SCOPED_TRACE(kind);
    Rig rig;
    Connection& conn = *rig.conn;
    const std::string k = kind;
    if (k == "agent") conn.login_request->agent_connection = true;
    if (k == "file transfer") conn.is_file_transfer = true;
    if (k == "camera") conn.is_view_camera = true;
    if (k == "terminal") conn.is_terminal = true;
    if (k == "port forward") conn.port_forward = "127.0.0.1:22";
    subscribe_desktop_services(conn);
    EXPECT_TRUE(rig.server->locks().empty());
    EXPECT_TRUE(rig.subscribed().empty());
    EXPECT_TRUE(rig.server->connections().empty());
    EXPECT_TRUE(rig.video->calls().empty());
    EXPECT_EQ(rig.input->recorder_starts.load(), 0);
  }

  Rig twice;
  subscribe_desktop_services(*twice.conn);
  twice.server->service("audio")->unsubscribe(7);
  subscribe_desktop_services(*twice.conn);
  EXPECT_EQ(twice.server->service("audio")->calls(), (std::vector<std::string>{"+7", "-7"}));
  EXPECT_EQ(twice.server->locks().size(), 1u);

  Rig gone;
  gone.server->set_gone(true);
  subscribe_desktop_services(*gone.conn);
  EXPECT_TRUE(gone.conn->services.services_subscribed);
  EXPECT_TRUE(gone.server->connections().empty());
  EXPECT_EQ(gone.input->recorder_starts.load(), 0);
}

TEST(CameraService, CamerasOrNone) {
  // No camera: nothing registered, nothing subscribed.
  Rig none({"audio"});
  none.conn->is_view_camera = true;
  subscribe_camera_service(*none.conn);
  EXPECT_TRUE(none.subscribed().empty());
  EXPECT_FALSE(none.server->service("camera0"));
  EXPECT_EQ(none.video->calls(), (std::vector<std::string>{"cameras", "cameras"}));

  // A camera: its service is made, registered and subscribed; nothing else is.
  Rig one({"audio", "monitor0", "clipboard"});
  one.conn->is_view_camera = true;
  one.video->cameras = 2;
  subscribe_camera_service(*one.conn);
  EXPECT_EQ(one.subscribed(), Names{"camera0"});
  EXPECT_EQ(one.video->calls(), (std::vector<std::string>{"cameras", "new camera0", "cameras"}));

  // Running already: subscribed without a new service.
  Rig running({"camera0", "camera1"});
  running.video->cameras = 1;
  subscribe_camera_service(*running.conn);
  EXPECT_EQ(running.subscribed(), Names{"camera0"});
  EXPECT_EQ(running.video->calls(), (std::vector<std::string>{"cameras", "cameras"}));
}

Rig& terminal_login(Rig& rig, std::string service_id, bool token = true) {
  rig.conn->is_terminal = true;
  rig.conn->login.terminal_user_token = token;
  rig.conn->login_request->mut_terminal().service_id = std::move(service_id);
  rig.conn->login.terminal_service_id = rig.conn->login_request->terminal().service_id;
  return rig;
}

// A login without a service id gets a "ts_" id of a new UUID, kept for its later actions; the
// session record, the service and the subscription are made; a second connection with the same
// id finds them all.
TEST(TerminalSession, NewIdThenReused) {
  LogCapture::get().take();
  Rig rig;
  terminal_login(rig, "");
  rig.conn->terminal_persistent = true;
  rig.run(start_terminal_session(*rig.conn));
  EXPECT_FALSE(rig.conn->keyboard);
  const std::string id = rig.conn->login_request->terminal().service_id;
  ASSERT_EQ(id.size(), 3u + 36u) << id;
  EXPECT_TRUE(id.starts_with("ts_"));
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[3 + i], '-');
  EXPECT_EQ(id[3 + 14], '4');  // version 4
  EXPECT_EQ(rig.conn->login.terminal_service_id, id);
  auto record = rig.terminals->sessions().find(id);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->persistent);
  EXPECT_EQ(rig.terminals->calls(), std::vector<std::string>{"new " + id + " persistent"});
  ASSERT_TRUE(rig.conn->services.terminal_service);
  EXPECT_EQ(rig.conn->services.terminal_service->name(), id);
  EXPECT_EQ(rig.subscribed(), Names{id});
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "Creating new terminal service: " + id + " (persistent: true)"),
            1u);

  // A later action of the peer addresses that id.
  auto pair = testing::keyed_loopback_pair(rig.io);
  rig.conn->stream = std::move(pair.host);
  rig.run(handle_terminal_action(*rig.conn, vqz::TerminalAction{}));
  EXPECT_EQ(rig.terminals->calls().back(), "action " + id);

  // Another login with the same id, on the same server and terminal services.
  Rig other({}, 8);
  other.server = rig.server;
  other.conn->server = rig.server;
  other.conn->deps.terminal_services = rig.terminals;
  terminal_login(other, id);
  other.run(start_terminal_session(*other.conn));
  EXPECT_EQ(rig.terminals->calls().size(), 2u);  // no new service
  EXPECT_EQ(rig.terminals->sessions().size(), 1u);
  EXPECT_EQ(other.subscribed_by(8), Names{id});
  EXPECT_EQ(other.conn->services.terminal_service, rig.conn->services.terminal_service);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Creating new terminal service"), 0u);
}

// At 100 records a new id gets none (the limit is logged) and no service of its own, and the
// logon still finishes; at 99 the hundredth is made with its service.
TEST(TerminalSession, HundredRecords) {
  for (std::size_t present : {99u, 100u}) {
    SCOPED_TRACE(present);
    LogCapture::get().take();
    Rig rig;
    for (std::size_t i = 0; i < present; ++i)
      ASSERT_TRUE(rig.terminals->sessions().add("ts_" + std::to_string(i), false, {}));
    terminal_login(rig, "ts_new");
    rig.run(start_terminal_session(*rig.conn));
    const auto lines = LogCapture::get().take();
    EXPECT_EQ(rig.terminals->sessions().size(), 100u);
    EXPECT_EQ(rig.terminals->sessions().find("ts_new").has_value(), present == 99u);
    EXPECT_EQ(LogCapture::count(lines, "Maximum number of terminal services (100) reached"),
              present == 100u ? 1u : 0u);
    EXPECT_EQ(rig.subscribed(), present == 99u ? Names{"ts_new"} : Names{});
    EXPECT_EQ(rig.conn->services.terminal_service != nullptr, present == 99u);
    // An id that has a record is found, even at the limit.
    Rig again({}, 8);
    again.server = rig.server;
    again.conn->server = rig.server;
    again.conn->deps.terminal_services = rig.terminals;
    terminal_login(again, "ts_0");
    again.run(start_terminal_session(*again.conn));
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Maximum number"), 0u);
    EXPECT_EQ(again.subscribed_by(8), Names{"ts_0"});
    // A thousand more logins with new ids start no service beyond the table's.
    for (int i = 0; i < 1000; ++i) {
      Rig extra({}, 100 + i);
      extra.server = rig.server;
      extra.conn->server = rig.server;
      extra.conn->deps.terminal_services = rig.terminals;
      terminal_login(extra, "ts_extra" + std::to_string(i));
      extra.run(start_terminal_session(*extra.conn));
    }
    EXPECT_EQ(rig.terminals->sessions().size(), 100u);
    std::size_t made = 0;
    for (const auto& call : rig.terminals->calls()) made += call.starts_with("new ");
    EXPECT_EQ(made, present == 99u ? 2u : 1u);  // ts_new at 99, ts_0 (had no service yet)
  }
}

// Logins of many sessions at once never take the table past 100 records: exactly 100 new ids
// get one, every other new id the limit error, and an id that has a record is always found.
TEST(TerminalSession, TableLimitUnderConcurrentLogins) {
  interfaces::TerminalSessionTable table;
  constexpr int kThreads = 16;
  constexpr int kIds = 40;
  std::atomic<int> created{0}, refused{0}, existing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) {
        // Every id is asked for by two threads.
        const std::string id = "ts_" + std::to_string((t / 2) * kIds + i);
        auto added = table.add(id, false, {});
        if (!added) {
          EXPECT_EQ(added.error().message(), "Maximum number of terminal services (100) reached");
          ++refused;
        } else if (*added == interfaces::TerminalSessionTable::Added::kCreated) {
          ++created;
        } else {
          ++existing;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(created.load(), 100);
  EXPECT_EQ(table.size(), 100u);
  EXPECT_EQ(created + refused + existing, kThreads * kIds);
  // Of each id's two logins, the later one finds the record when the first made it.
  EXPECT_EQ(existing.load(), 100);
}

// Without the terminal user token: the error line, no terminal service, no subscription; the
// logon goes on. An id naming a service of another kind attaches to nothing.
TEST(TerminalSession, NoTokenOrForeignId) {
  LogCapture::get().take();
  Rig rig;
  terminal_login(rig, "", false);
  rig.run(start_terminal_session(*rig.conn));
  EXPECT_FALSE(rig.conn->keyboard);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                              "error Terminal user token is not set."),
            1u);
  EXPECT_FALSE(rig.conn->services.terminal_service);
  EXPECT_TRUE(rig.subscribed().empty());
  EXPECT_TRUE(rig.terminals->calls().empty());
  EXPECT_EQ(rig.terminals->sessions().size(), 0u);

  for (const char* taken : {"clipboard", "monitor1", "ts_other"}) {
    SCOPED_TRACE(taken);
    Rig foreign;
    terminal_login(foreign, taken);
    foreign.run(start_terminal_session(*foreign.conn));
    EXPECT_TRUE(foreign.subscribed().empty());
    EXPECT_FALSE(foreign.conn->services.terminal_service);
    EXPECT_TRUE(foreign.terminals->calls().empty());
    EXPECT_EQ(foreign.terminals->sessions().size(), 0u);
  }
}

// The peer's id is only a name: one of bytes that are not UTF-8, a megabyte long, is kept,
// logged and found again like any other.
TEST(TerminalSession, IdOfArbitraryBytes) {
  std::string id = "ts_\xff\xfe\xc3(";
  id.append(std::size_t{1} << 20, '\x80');
  Rig rig;
  terminal_login(rig, id);
  rig.run(start_terminal_session(*rig.conn));
  EXPECT_TRUE(rig.terminals->sessions().find(id));
  EXPECT_EQ(rig.subscribed(), Names{id});
  Rig again({}, 8);
  again.server = rig.server;
  again.conn->server = rig.server;
  again.conn->deps.terminal_services = rig.terminals;
  terminal_login(again, id);
  again.run(start_terminal_session(*again.conn));
  EXPECT_EQ(again.conn->services.terminal_service, rig.conn->services.terminal_service);
  EXPECT_EQ(rig.terminals->sessions().size(), 1u);
}

TEST(TerminalSession, AgentName) {
  Rig rig({}, 90417);
  rig.conn->login_request->agent_connection = true;
  rig.conn->deps.agent_activity.register_peer_name(90417, "Build agent");
  terminal_login(rig, "ts_agent");
  rig.run(start_terminal_session(*rig.conn));
  EXPECT_EQ(rig.terminals->agent_terminals(),
            (std::map<std::string, std::string>{{"ts_agent", "Build agent"}}));

  Rig plain({}, 90418);
  plain.conn->deps.agent_activity.register_peer_name(90418, "Not an agent");
  terminal_login(plain, "ts_plain");
  plain.run(start_terminal_session(*plain.conn));
  EXPECT_TRUE(plain.terminals->agent_terminals().empty());
}

// The peer's terminal actions: the service's answer, its error as a TerminalError, nothing for
// no answer; without the token nothing is sent and the line is at debug level.
TEST(TerminalActions, AnswersErrorsAndNoToken) {
  Rig rig;
  terminal_login(rig, "ts_a");
  rig.run(start_terminal_session(*rig.conn));
  auto pair = testing::keyed_loopback_pair(rig.io);
  rig.conn->stream = std::move(pair.host);
  auto next = [&]() {
    std::optional<vqz::Message> out;
    rig.run([&]() -> asio::awaitable<void> {
      auto frame = co_await pair.peer.next();
      if (frame && *frame) {
        auto parsed = base::proto::parse_message_from_bytes(**frame);
        if (parsed) out = std::move(*parsed);
      }
    }());
    return out;
  };
  // A marker after a step that sends nothing shows that nothing came before it.
  auto marker = [&] {
    vqz::Message m;
    m.mut_misc().set_close_reason("marker");
    rig.run(send_message(*rig.conn, m));
  };

  vqz::TerminalAction open;
  open.mut_open().terminal_id = 3;
  rig.terminals->set_on_action(
      [](const std::string& id,
         const vqz::TerminalAction& action) -> base::Result<std::optional<vqz::TerminalResponse>> {
        if (action.has_close()) return base::make_error("pty gone for " + id);
        if (action.has_data()) return std::optional<vqz::TerminalResponse>{};
        vqz::TerminalResponse response;
        response.mut_opened().terminal_id = action.open().terminal_id;
        response.mut_opened().service_id = id;
        return response;
      });
  rig.run(handle_terminal_action(*rig.conn, open));
  auto answer = next();
  ASSERT_TRUE(answer && answer->has_terminal_response());
  EXPECT_EQ(answer->terminal_response().opened().terminal_id, 3);
  EXPECT_EQ(answer->terminal_response().opened().service_id, "ts_a");

  vqz::TerminalAction close;
  close.mut_close().terminal_id = 3;
  rig.run(handle_terminal_action(*rig.conn, close));
  answer = next();
  ASSERT_TRUE(answer && answer->terminal_response().has_error());
  EXPECT_EQ(answer->terminal_response().error().message,
            "Failed to handle action: pty gone for ts_a");

  vqz::TerminalAction data;
  data.mut_data().terminal_id = 3;
  rig.run(handle_terminal_action(*rig.conn, data));
  marker();
  answer = next();
  ASSERT_TRUE(answer && answer->has_misc());

  LogCapture::get().take();
  rig.conn->login.terminal_user_token = false;
  rig.run(handle_terminal_action(*rig.conn, open));
  marker();
  answer = next();
  ASSERT_TRUE(answer && answer->has_misc());
  EXPECT_EQ(LogCapture::count(LogCapture::get().take_with_levels(),
                              "debug Terminal user token is not set."),
            1u);
  EXPECT_EQ(rig.terminals->calls().size(), 4u);  // new, then the three actions with the token

  // A token but no terminal service (its id named another service): an error, never a
  // service of the table.
  rig.conn->login.terminal_user_token = true;
  rig.conn->services.terminal_service.reset();
  rig.run(handle_terminal_action(*rig.conn, open));
  answer = next();
  ASSERT_TRUE(answer && answer->terminal_response().has_error());
  EXPECT_EQ(answer->terminal_response().error().message,
            std::string("Failed to handle action: ") + std::string(kNoTerminalService));
  EXPECT_EQ(rig.terminals->calls().size(), 4u);
}

// A terminal the peer closes may still have output waiting on the connection's outgoing queue
// (the terminal service queued it before the close came): the peer reads that output first and
// the TerminalClosed after it, never output of a terminal it was told is closed. The peer reads
// what the connection writes at once before anything the main loop takes from the queue later.
TEST(TerminalActions, TheClosedAnswerFollowsTheOutputQueuedBeforeIt) {
  Rig rig;
  terminal_login(rig, "ts_c");
  rig.run(start_terminal_session(*rig.conn));
  auto written = std::make_shared<vqz_common::transport::testing::SentLog>();
  rig.conn->stream = vqz_common::transport::testing::recording_stream(written);
  auto outgoing =
      vqz_common::runtime::make_unbounded_channel<service::QueuedMessage>(rig.io.get_executor());
  rig.conn->subscriber.main = std::make_shared<ChannelMessageSender>(outgoing.sender);
  rig.terminals->set_on_action(
      [](const std::string&,
         const vqz::TerminalAction& action) -> base::Result<std::optional<vqz::TerminalResponse>> {
        vqz::TerminalResponse response;
        response.mut_closed().terminal_id = action.close().terminal_id;
        response.mut_closed().exit_code = -1;
        return response;
      });
  auto output = std::make_shared<vqz::Message>();
  output->mut_terminal_response().mut_data().terminal_id = 3;
  output->mut_terminal_response().mut_data().data = base::proto::Bytes(std::string_view("tail"));
  ASSERT_TRUE(rig.conn->subscriber.main->try_send({rig.time.now(), output}));

  vqz::TerminalAction close;
  close.mut_close().terminal_id = 3;
  rig.run(handle_terminal_action(*rig.conn, close));

  std::vector<vqz::Message> read = written->sent;
  while (auto item = outgoing.receiver.try_receive()) read.push_back(*item->message);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0].terminal_response().has_data());
  ASSERT_TRUE(read[1].terminal_response().has_closed());
  EXPECT_EQ(read[1].terminal_response().closed().terminal_id, 3);
  EXPECT_EQ(read[1].terminal_response().closed().exit_code, -1);
}

// The 101st terminal session of the program: its table is full, so the id has no service, and
// its actions get the action handler's answer for an unknown id, not a vague error. So they stay
// when another peer's login later makes a service of that id: this session never passed that
// service's owner check.
TEST(TerminalActions, ASessionBeyondTheTableGetsTheNotFoundAnswer) {
  auto host = std::make_shared<terminal_service::TerminalHost>();
  auto program = std::make_shared<interfaces::ProgramTerminalServices>(host);
  std::vector<std::string> filled;
  for (std::size_t i = 0; program->sessions().size() < interfaces::kMaxTerminalSessions; ++i) {
    std::string id = "ts_p" + std::to_string(i + 1);
    if (program->sessions().add(id, false, {})) filled.push_back(std::move(id));
  }
  Rig rig;
  rig.conn->deps.terminal_services = program;
  terminal_login(rig, "ts_p101");
  rig.run(start_terminal_session(*rig.conn));
  EXPECT_FALSE(rig.conn->services.terminal_service);
  auto pair = testing::keyed_loopback_pair(rig.io);
  rig.conn->stream = std::move(pair.host);
  vqz::TerminalAction open;
  open.mut_open().terminal_id = 1;
  open.mut_open().rows = 24;
  open.mut_open().cols = 80;
  for (bool made_by_another : {false, true}) {
    SCOPED_TRACE(made_by_another);
    if (made_by_another) {
      for (const auto& id : filled) program->sessions().remove(id);
      ASSERT_TRUE(program->sessions().add("ts_p101", true, {}));
      program->attach("ts_p101", true, "peer-b");
    }
    rig.run(handle_terminal_action(*rig.conn, open));
    std::optional<vqz::Message> answer;
    rig.run([&]() -> asio::awaitable<void> {
      auto frame = co_await pair.peer.next();
      if (frame && *frame) {
        auto parsed = base::proto::parse_message_from_bytes(**frame);
        if (parsed) answer = std::move(*parsed);
      }
    }());
    ASSERT_TRUE(answer && answer->terminal_response().has_error());
    EXPECT_EQ(answer->terminal_response().error().message, "Terminal service ts_p101 not found");
    EXPECT_EQ(answer->terminal_response().error().terminal_id, 0);
  }
  auto service = terminal_service::terminal_service_get(*host, "ts_p101");
  ASSERT_TRUE(service);
  std::lock_guard lock(service->mutex);
  EXPECT_TRUE(service->sessions.empty());
}

// The session start by kind once the answer went out.
TEST(SessionStart, ByKind) {
  const std::string home = ::testing::TempDir();
  struct Case {
    std::string dir;
    std::string listed;
  };
  for (const Case& c : {Case{home, home}, Case{home + "/does-not-exist", ""}, Case{"", ""},
                        Case{"/etc/hostname", ""}}) {
    SCOPED_TRACE(c.dir);
    Rig rig;
    auto to_cm = vqz_common::runtime::make_unbounded_channel<ipc::Data>(rig.io.get_executor());
    rig.conn->to_cm_tx = to_cm.sender;
    rig.conn->is_file_transfer = true;
    rig.conn->login.file_transfer = FileTransferRequest{c.dir, true};
    rig.run(start_services(*rig.conn, false));
    auto sent = to_cm.receiver.try_receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, (ipc::Data{ipc::data::FS{ipc::FS{ipc::fs::ReadDir{c.listed, true}}}}));
    EXPECT_FALSE(to_cm.receiver.try_receive());
    EXPECT_TRUE(rig.subscribed().empty());
  }

  Rig camera;
  camera.conn->is_view_camera = true;
  camera.video->cameras = 1;
  camera.run(start_services(*camera.conn, false));
  EXPECT_EQ(camera.subscribed(), Names{"camera0"});
  EXPECT_FALSE(camera.conn->keyboard);

  Rig terminal;
  terminal_login(terminal, "ts_t");
  terminal.run(start_services(*terminal.conn, false));
  EXPECT_EQ(terminal.subscribed(), Names{"ts_t"});

  // Through the logon's own hook.
  Rig desktop;
  base::FakeClock clock;
  login_failure_check::LoginFailurePolicy failures(clock);
  const LogonEnvironment logon =
      standard_logon_environment(std::make_shared<interfaces::FakeLogonHost>(),
                                 std::make_shared<interfaces::ProgramSessionTeardown>(), failures);
  desktop.run(logon.start_services(*desktop.conn, true));
  EXPECT_TRUE(desktop.subscribed().contains("monitor0"));

  Rig no_displays;
  no_displays.run(start_services(*no_displays.conn, false));
  EXPECT_TRUE(no_displays.subscribed().empty());
}

// The program's terminal services: a real service with its own thread, recognised as theirs
// (a service of another kind is not), and actions for an id without a terminal service.
TEST(ProgramTerminalServices, ServiceAndActions) {
  auto terminals = std::make_shared<interfaces::ProgramTerminalServices>(
      std::make_shared<terminal_service::TerminalHost>());
  auto made = terminals->new_service("ts_program_test", true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name(), "ts_program_test");
  EXPECT_TRUE(terminals->is_terminal_service(*made));
  interfaces::FakeService other("ts_program_test");
  EXPECT_FALSE(terminals->is_terminal_service(other));
  // No terminal service of that id was attached: the peer is told so.
  auto answer = terminals->handle_action("ts_program_test", vqz::TerminalAction{});
  ASSERT_TRUE(answer && *answer && (*answer)->has_error());
  EXPECT_EQ((*answer)->error().message, "Terminal service ts_program_test not found");
  made->join();
}

// The owners a login is checked against are those of the services attached on the host: a
// service, persistent or not, is kept for the peer that made it.
TEST(ProgramTerminalServices, OwnersAreThoseOfTheAttachedServices) {
  auto host = std::make_shared<terminal_service::TerminalHost>();
  interfaces::ProgramTerminalServices terminals(host);
  EXPECT_EQ(terminals.belongs_to_user_session("ts_owned"), std::nullopt);
  terminals.attach("ts_owned", true, "peer-a");
  EXPECT_EQ(terminals.belongs_to_user_session("ts_owned"), false);
  EXPECT_TRUE(terminals.made_by_another_peer("ts_owned", "peer-b"));
  EXPECT_FALSE(terminals.made_by_another_peer("ts_owned", "peer-a"));
  EXPECT_EQ(terminals.terminal_session_count(), 1u);
  terminal_service::terminal_service_remove(*host, "ts_owned");
  EXPECT_FALSE(terminals.made_by_another_peer("ts_owned", "peer-b"));
  // A service that is not persistent lives while its maker's connection does: its shells are
  // that peer's too, and another peer presenting its id does not take them over.
  terminals.attach("ts_live", false, "peer-a");
  EXPECT_TRUE(terminals.made_by_another_peer("ts_live", "peer-b"));
  EXPECT_FALSE(terminals.made_by_another_peer("ts_live", "peer-a"));
  terminal_service::terminal_service_remove(*host, "ts_live");
}

// A server table that keeps what the steps enter and take out, as the program's does.
struct MapServer final : interfaces::ServerPort {
  bool with_services(interfaces::ServerLock,
                     const std::function<void(interfaces::ServiceMap&)>& step) override {
    std::lock_guard lock(mutex);
    step(services);
    return true;
  }
  bool add_connection(const service::ServiceSubscriber&) override { return true; }
  bool remove_connection(service::ConnectionId id) override {
    std::lock_guard lock(mutex);
    for (auto& [name, s] : services) s->unsubscribe(id);
    return true;
  }
  void add_child_process(pid_t) override {}
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, s] : services) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }
  void join_all() {
    std::lock_guard lock(mutex);
    for (auto& [name, s] : services) s->join();
  }
  std::mutex mutex;
  interfaces::ServiceMap services;
};

// A terminal service whose terminals are gone and that nobody watches leaves the server's table
// (its thread stopped) and the session table at the next terminal login: a non-persistent one
// once its connection went, a persistent one once the clean-up thread removed it.
TEST(ProgramTerminalServices, EndedServicesLeaveTheServerTable) {
  LogCapture::get().take();
  auto host = std::make_shared<terminal_service::TerminalHost>();
  auto program = std::make_shared<interfaces::ProgramTerminalServices>(host);
  auto server = std::make_shared<MapServer>();
  // The service threads' records of their loop.
  auto wait_logged = [](const std::string& text) {
    std::size_t seen = 0;
    for (int i = 0; i < 3000 && seen == 0; ++i) {
      seen = LogCapture::count(LogCapture::get().take(), text);
      if (seen == 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, 1u) << text;
  };
  // A terminal connection that leaves once its service's loop runs, and is gone once it ended.
  auto session = [&](std::string id, bool persistent, std::int32_t conn_id) {
    Rig rig({}, conn_id);
    rig.conn->server = server;
    rig.conn->deps.terminal_services = program;
    terminal_login(rig, std::move(id));
    rig.conn->terminal_persistent = persistent;
    rig.run(start_terminal_session(*rig.conn));
    EXPECT_TRUE(rig.conn->services.terminal_service);
    const std::string made = rig.conn->login_request->terminal().service_id;
    wait_logged("Enter " + made + " service inner loop");
    server->remove_connection(conn_id);
    wait_logged("Exit " + made + " service inner loop");
    return made;
  };
  for (std::int32_t conn_id = 10; conn_id < 13; ++conn_id) {
    const std::string id = session("", false, conn_id);
    EXPECT_EQ(server->names(), std::vector<std::string>{id});
    EXPECT_FALSE(terminal_service::terminal_service_get(*host, id));
  }
  EXPECT_EQ(session("ts_kept", true, 20), "ts_kept");
  EXPECT_EQ(session("ts_next", true, 21), "ts_next");
  EXPECT_EQ(server->names(), (std::vector<std::string>{"ts_kept", "ts_next"}));
  // As the clean-up thread removes an idle persistent service; its record is the one that
  // fills the table, and the next login gets a record in its place.
  terminal_service::terminal_service_remove(*host, "ts_kept");
  for (int i = 0; program->sessions().size() < interfaces::kMaxTerminalSessions; ++i)
    ASSERT_TRUE(program->sessions().add("ts_filler" + std::to_string(i), false, {}));
  EXPECT_EQ(session("ts_last", true, 22), "ts_last");
  EXPECT_EQ(server->names(), (std::vector<std::string>{"ts_last", "ts_next"}));
  EXPECT_FALSE(program->sessions().find("ts_kept"));
  EXPECT_TRUE(program->sessions().find("ts_last"));
  EXPECT_EQ(program->sessions().size(), interfaces::kMaxTerminalSessions);
  server->join_all();
}

}  // namespace
}  // namespace libquorvane::server::connection
