/*
 * Drives the session window's handler through script calls and behaviour events on a recording
 * engine, with a fake runner in place of the session loop. A call's effect is read from its
 * answer, the stored peer config, the log, the recorded page calls or the items queued for the
 * loop. Those items can be read once an attempt has started, because the runner then puts a fresh
 * channel into the session and keeps its receiver. What the runner writes is guarded by a mutex,
 * as it may work on another thread. The last tests check the key, button and icon helpers without
 * a handler.
 */
#include "src/ui/remote/session_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/system_executor.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/config_local.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/peer_config.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/runtime/unbounded_channel.h"
#include "src/client/io_loop.h"
#include "src/client/peer_support.h"
#include "src/ui/engine/value.h"
#include "src/ui/fake_engine.h"
#include "src/ui/remote/fake_page_handles.h"
#include "tests/support/scoped_env.h"
#include "tests/support/wait_until.h"

namespace libquorvane::ui::remote {
namespace {

namespace cfg = vqz_common::config;
using client::SessionData;
using client::SessionLoginConfig;
using vqz_common::log::LogCapture;

// Names the peer in the handler's record and also its stored config, so a test can read with
// load_peer_config(kPeer) what a script call has saved.
constexpr std::string_view kPeer = "123456789";

using testing::root_element;
using testing::video_destination;

// An argument of a script call, made on the recording engine's table.
struct A {
  // Integers, floats and flags share n: a double holds every 32-bit integer exactly, and a flag is
  // kept as 1.0 or 0.0. The kind decides which engine value call() makes of it.
  enum Kind { kText, kInt, kFloat, kBool } kind;
  std::string s;
  double n = 0;
  static A t(std::string s) { return {kText, std::move(s)}; }
  static A i(std::int32_t v) { return {kInt, "", static_cast<double>(v)}; }
  static A f(double v) { return {kFloat, "", v}; }
  static A b(bool v) { return {kBool, "", v ? 1.0 : 0.0}; }
};

// Fixture for tests that need a handler. A test calls make() first, then start_loop() if it wants
// to see queued items, and after that pairs call() with drain(), messages() or page_calls().
// Changes to session_deps_ have to come before make(), which hands that pointer to the new
// handler.
class SessionHandlerTest : public cfg::testing::ConfigFixture {
 protected:
  SessionHandlerTest() {
    auto deps = std::make_shared<ui_session_interface::SessionDeps>();
    // The deps hold plain addresses of fixture members, so the clock and the keyboard have to live
    // as long as a session that uses them.
    deps->clock = &clock_;
    deps->keyboard = &keyboard_;
    deps->random = [] { return 7; };
    // Stands in for the session loop: it stores a sender as a loop would, records the attempt and
    // returns at once. Nothing consumes the items, so they wait in the channel until the test
    // drains it.
    deps->runner = [this](ui_session_interface::Session s, std::uint32_t attempt) {
      // The attempt's loop: a channel the test reads, as a running loop would have stored.
      auto channel =
          vqz_common::runtime::make_unbounded_channel<SessionData>(boost::asio::system_executor());
      s.core.sender->replace(std::move(channel.sender));
      std::lock_guard lock(mutex_);
      // Replacing the receiver drops the one of the previous attempt together with whatever was
      // still unread in it, so a test has to drain before it starts another attempt if it wants
      // those items.
      rx_.emplace(std::move(channel.receiver));
      last_session_ = s;
      attempts_.push_back(attempt);
      changed_.notify_all();
    };
    session_deps_ = deps;
  }

  // Builds a handler for kPeer and attaches it to the page's root, replacing an earlier handler.
  // The session deps always come from session_deps_; the environment, icon folder and option
  // readers are filled in where the test has left them empty.
  void make(std::string command = "--connect", SessionHandlerDeps extra = {}) {
    extra.session = session_deps_;
    if (!extra.env)
      extra.env = [this](const char* name) -> std::optional<std::string> {
        auto it = env_.find(name);
        if (it == env_.end()) return std::nullopt;
        return it->second;
      };
    if (extra.icons_dir.empty()) extra.icons_dir = icons_;
    if (!extra.local_option)
      extra.local_option = [this](std::string_view key) {
        return key == "access_token" ? token_ : std::string();
      };
    if (!extra.option) extra.option = [](std::string_view) { return std::string(); };
    handler_ = make_session_handler(engine_.api(),
                                    SessionRecord{command, std::string(kPeer), "pw", {"a1", "a2"}},
                                    std::move(extra));
    handler_->attached(root_element());
  }

  // Starts an attempt through the page and waits for its loop.
  void start_loop() {
    // The count is taken before the call, so an attempt that has already begun by the time the
    // wait starts is still noticed. The wait has no time limit: if reconnect starts nothing, the
    // test hangs here.
    const std::size_t before = attempts().size();
    ASSERT_EQ(call("reconnect", {A::b(false)}), "undefined");
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return attempts_.size() > before; });
  }
  std::vector<std::uint32_t> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  // Returns a copy that shares the session's state with the handler. An attempt must have started
  // before, since the optional is dereferenced without a check.
  ui_session_interface::Session last_session() {
    std::lock_guard lock(mutex_);
    return *last_session_;
  }
  std::vector<std::string> page_calls() { return testing::page_calls(engine_); }
  // Takes everything queued so far and leaves the channel empty, so the next call sees what was
  // queued after this one. Before the first attempt there is no receiver and the answer is an
  // empty list.
  std::vector<SessionData> drain() {
    std::lock_guard lock(mutex_);
    std::vector<SessionData> out;
    if (!rx_) return out;
    while (auto item = rx_->try_receive()) out.push_back(std::move(*item));
    return out;
  }
  // Also empties the channel: items that are not peer messages are taken out and thrown away, so a
  // test that needs them has to use drain() instead.
  std::vector<vqz::Message> messages() {
    std::vector<vqz::Message> out;
    for (auto& item : drain())
      if (auto* m = std::get_if<SessionData::Message>(&item.item)) out.push_back(m->message);
    return out;
  }

  // The script call's answer: "not handled", "error: <text>" or the result's debug text.
  std::string call(const std::string& name, const std::vector<A>& args) {
    const qv_engine_api* api = engine_.api();
    std::vector<qv_value*> argv;
    for (const auto& a : args) {
      switch (a.kind) {
        case A::kText:
          argv.push_back(api->value_text(a.s.data(), a.s.size()));
          break;
        case A::kInt:
          argv.push_back(api->value_int(static_cast<std::int32_t>(a.n)));
          break;
        case A::kFloat:
          argv.push_back(api->value_float(a.n));
          break;
        case A::kBool:
          argv.push_back(api->value_bool(a.n != 0));
          break;
      }
    }
    qv_value* result = nullptr;
    // The handler is called directly, with a null first argument, the way the engine would pass on
    // a script call. A result is expected to be set when the answer is QV_HANDLED, since it is
    // read below without a check.
    const int answer = handler_->script_call(nullptr, name, argv.size(), argv.data(), &result);
    // The arguments belong to this function and are released whether or not the method was
    // handled.
    for (auto* v : argv) api->value_release(v);
    if (answer != QV_HANDLED) return "not handled";
    std::string text =
        result->kind == QV_ERROR ? "error: " + result->s : qv_engine::debug_text(*result);
    // The text has been copied out by now; the result is the caller's to release.
    api->value_release(result);
    return text;
  }

  // The reference comes from reset(), and as the first member it is set up before the others.
  RecordingEngine& engine_ = RecordingEngine::reset();
  base::FakeClock clock_;
  keyboard::Keyboard keyboard_{keyboard::KeyboardDeps{}};
  std::shared_ptr<const ui_session_interface::SessionDeps> session_deps_;
  std::map<std::string, std::string> env_;
  std::string token_;
  std::filesystem::path icons_ = std::filesystem::path(::testing::TempDir()) / "handler_icons";
  // Declared after the clock, the keyboard, the environment and the token, so it is destroyed
  // before them; the lambdas and pointers given to it refer to those members.
  std::unique_ptr<Handler> handler_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> attempts_;
  std::optional<ui_session_interface::Session> last_session_;
  std::optional<vqz_common::runtime::ChannelReceiver<SessionData>> rx_;
};

// The calling convention as the page meets it.
TEST_F(SessionHandlerTest, CallingConventionTable) {
  make();
  // Rows run in order on one handler, so the job id read back is the one set in the row before.
  // Argument positions in the error texts count from 0: in the send_mouse row, position 3 is the
  // fourth argument, the integer 5 where a flag belongs. 1.5 and 2147483648 are both refused as
  // i32, and "Send_chat" shows that names are matched with their case.
  const struct {
    std::string name;
    std::vector<A> args;
    std::string answer;
  } cases[] = {
      {"send_chat", {}, "error: send_chat error: 0 of 1 arguments provided."},
      {"send_chat", {A::t("a"), A::t("b")}, "error: send_chat error: 2 of 1 arguments provided."},
      {"send_chat",
       {A::i(3)},
       "error: send_chat error: invalid type of 0 argument (String expected, 3 provided)."},
      {"send_mouse",
       {A::i(1), A::i(2), A::i(3), A::i(5), A::b(false), A::b(false), A::b(false)},
       "error: send_mouse error: invalid type of 3 argument (bool expected, 5 provided)."},
      {"version_cmp", {A::t("1.2.4"), A::t("1.2.3")}, "1"},
      {"take_screenshot",
       {A::f(2147483648.0), A::t("x")},
       "error: take_screenshot error: invalid type of 0 argument (i32 expected, 2147483648 "
       "provided)."},
      {"take_screenshot",
       {A::f(1.5), A::t("x")},
       "error: take_screenshot error: invalid type of 0 argument (i32 expected, 1.5 provided)."},
      {"update_next_job_id", {A::i(2147483647)}, "undefined"},
      {"get_next_job_id", {}, "2147483647"},
      {"no_such_method", {}, "not handled"},
      {"Send_chat", {A::t("a")}, "not handled"},
      {"get_printer_names", {}, "[]"},
      {"has_file_clipboard", {}, "false"},
      {"set_write_override", {A::i(1), A::i(0), A::b(true), A::b(false), A::b(true)}, "true"},
      {"get_id", {}, "\"123456789\""},
      {"get_args", {}, "[\"a1\",\"a2\"]"},
      {"is_rdp", {}, "false"},
      {"get_audit_server", {A::t("conn")}, "\"\""},
      {"t", {A::t("Close")}, "\"Close\""},
      {"handle_screenshot", {A::t("0:/tmp/x")}, "\"No cached screenshot\""},
      {"alternative_codecs", {}, "[false,false,false,false]"},
      {"get_char", {A::t("VK_PLUS"), A::i(0)}, "\"=\""},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name;
}

TEST_F(SessionHandlerTest, NextJobIdIsSharedByTheProcessesWindows) {
  // Both handlers are made from copies of one SessionHandlerDeps, and the count still runs on
  // across them: 1 and 2 in the first window, 3 in the second. Setting 10 in the second makes the
  // first window return 10 and then 11, so the number set is the next one handed out.
  SessionHandlerDeps shared;
  make("--connect", shared);
  EXPECT_EQ(call("get_next_job_id", {}), "1");
  EXPECT_EQ(call("get_next_job_id", {}), "2");
  // The first handler is kept alive while the second is in use, since make() would otherwise
  // destroy it when it assigns handler_.
  auto first = std::move(handler_);
  make("--file-transfer", shared);
  EXPECT_EQ(call("get_next_job_id", {}), "3");
  EXPECT_EQ(call("update_next_job_id", {A::i(10)}), "undefined");
  handler_ = std::move(first);
  EXPECT_EQ(call("get_next_job_id", {}), "10");
  EXPECT_EQ(call("get_next_job_id", {}), "11");
}

// What each forwarding method queues for the session loop.
TEST_F(SessionHandlerTest, ItemsForTheSessionLoop) {
  make();
  start_loop();
  const struct {
    std::string name;
    std::vector<A> args;
    // Each expected index is worked out by putting a default-made payload into the variant, so the
    // table doesn't depend on the order of the alternatives.
    std::size_t index;  // of the variant
  } cases[] = {
      {"login",
       {A::t("u"), A::t("p"), A::t("pw"), A::b(true)},
       SessionData::Item(SessionData::Login{}).index()},
      {"continue_insecure_connection",
       {A::b(true)},
       SessionData::Item(SessionData::InsecureContinue{}).index()},
      {"continue_insecure_connection",
       {A::b(false)},
       SessionData::Item(SessionData::InsecureAbort{}).index()},
      {"new_rdp", {}, SessionData::Item(SessionData::NewRdp{}).index()},
      {"close_voice_call", {}, SessionData::Item(SessionData::CloseVoiceCall{}).index()},
      {"record_screen", {A::b(true)}, SessionData::Item(SessionData::RecordScreen{}).index()},
      {"take_screenshot",
       {A::i(1), A::t("sid")},
       SessionData::Item(SessionData::TakeScreenshot{}).index()},
      {"resume_job", {A::i(3), A::b(true)}, SessionData::Item(SessionData::ResumeJob{}).index()},
      {"cancel_job", {A::i(3)}, SessionData::Item(SessionData::CancelJob{}).index()},
      {"remove_file",
       {A::i(3), A::t("/p"), A::i(2), A::b(true)},
       SessionData::Item(SessionData::RemoveFile{}).index()},
      {"remove_dir_all",
       {A::i(3), A::t("/p"), A::b(true), A::b(false)},
       SessionData::Item(SessionData::RemoveDirAll{}).index()},
      {"remove_dir",
       {A::i(3), A::t("/p"), A::b(true)},
       SessionData::Item(SessionData::RemoveDir{}).index()},
      {"create_dir",
       {A::i(3), A::t("/p"), A::b(false)},
       SessionData::Item(SessionData::CreateDir{}).index()},
      {"confirm_delete_files",
       {A::i(3), A::i(1)},
       SessionData::Item(SessionData::ConfirmDeleteFiles{}).index()},
      {"set_no_confirm", {A::i(3)}, SessionData::Item(SessionData::SetNoConfirm{}).index()},
      {"set_write_override",
       {A::i(3), A::i(1), A::b(true), A::b(false), A::b(true)},
       SessionData::Item(SessionData::SetWriteOverride{}).index()},
      {"remove_port_forward",
       {A::i(8080)},
       SessionData::Item(SessionData::RemovePortForward{}).index()},
  };
  for (const auto& c : cases) {
    call(c.name, c.args);
    auto items = drain();
    // Exactly one item for each call: a second one would show up here and not be mistaken for the
    // next row's.
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].item.index(), c.index) << c.name;
  }

  // The payloads in the page's argument order.
  call("login", {A::t("u"), A::t("p"), A::t("pw"), A::b(true)});
  auto login = std::get<SessionData::Login>(drain().at(0).item);
  // Four neighbouring arguments, three of them texts, could be swapped without a type error, so
  // they are compared by value.
  EXPECT_EQ(std::tie(login.os_username, login.os_password, login.password, login.remember),
            std::make_tuple("u", "p", "pw", true));
  // Here the page passes the remote flag before the hidden-files flag. The send_files and add_job
  // calls below pass them the other way round, with the hidden-files flag first.
  call("remove_dir_all", {A::i(3), A::t("/p"), A::b(true), A::b(false)});
  auto all = std::get<SessionData::RemoveDirAll>(drain().at(0).item);
  EXPECT_EQ(std::tie(all.id, all.path, all.is_remote, all.include_hidden),
            std::make_tuple(3, "/p", true, false));
  for (const std::string name : {"send_files", "add_job"}) {
    // Type 1 is passed on as 1, 0 stays 0, and the unknown value 7 becomes 0.
    for (std::int32_t type : {0, 1, 7}) {
      call(name,
           {A::i(4), A::i(type), A::t("/from"), A::t("/to"), A::i(2), A::b(true), A::b(false)});
      auto items = drain();
      ASSERT_EQ(items.size(), 1u);
      std::visit(
          [&](const auto& item) {
            // The visitor is compiled for each alternative of the variant, and most of these
            // checks need members that not all of them have. The requires test picks the
            // alternatives with a "to" member; reaching another one at run time is a failure.
            if constexpr (requires { item.to; }) {
              EXPECT_EQ(item.file_type, type == 1 ? 1 : 0) << name << type;
              EXPECT_EQ(std::tie(item.id, item.path, item.to, item.file_num, item.include_hidden,
                                 item.is_remote),
                        std::make_tuple(4, "/from", "/to", 2, true, false));
            } else {
              ADD_FAILURE() << name;
            }
          },
          items[0].item);
    }
  }
}

TEST_F(SessionHandlerTest, MouseSwapAndReversedWheelFollowThePeersSettings) {
  make();
  start_loop();
  // With the swap on, 0x10 | 1 becomes 0x08 | 1, while a mask with both button bits, 0x18 | 1,
  // stays as it is. With the reversed wheel, masks 3 and 4 have x and y negated, so (5, -6)
  // becomes (-5, 6), and mask 0 keeps its coordinates. INT32_MIN has no positive counterpart in 32
  // bits and is expected back unchanged.
  const struct {
    bool swap, reverse;
    std::int32_t mask, x, y;
    std::int32_t sent_mask, sent_x, sent_y;
  } cases[] = {
      {true, false, 0x10 | 1, 5, 6, 0x08 | 1, 5, 6},
      {true, false, 0x18 | 1, 5, 6, 0x18 | 1, 5, 6},
      {false, false, 0x10 | 1, 5, 6, 0x10 | 1, 5, 6},
      {false, true, 3, 5, -6, 3, -5, 6},
      {false, true, 4, 5, 6, 4, -5, -6},
      {false, true, 0, 5, 6, 0, 5, 6},
      {false, true, 3, INT32_MIN, 1, 3, INT32_MIN, -1},
  };
  // Counts up so that the option written in each round has a new value; writing the same value
  // twice would leave the file as it was and the old settings in the cache.
  int probe = 0;
  for (const auto& c : cases) {
    cfg::PeerConfig config = cfg::load_peer_config(kPeer);
    config.reverse_mouse_wheel = c.reverse ? "Y" : "";
    config.options["swap-left-right-mouse"] = c.swap ? "Y" : "";
    cfg::store_peer_config(config, kPeer);
    // The cached settings are reloaded by any option write that changes the file.
    call("set_option", {A::t("probe"), A::t(std::to_string(probe++))});
    call("send_mouse",
         {A::i(c.mask), A::i(c.x), A::i(c.y), A::b(false), A::b(true), A::b(false), A::b(false)});
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    const auto& e = sent[0].mouse_event();
    EXPECT_EQ(std::tuple(e.mask, e.x, e.y), std::tuple(c.sent_mask, c.sent_x, c.sent_y))
        << c.mask << " " << c.swap << c.reverse;
    // Of the four flags passed to send_mouse the second one was true, and it has to arrive as
    // Control and nothing else.
    EXPECT_EQ(e.modifiers, std::vector<vqz::ControlKey>{vqz::ControlKey::Control});
  }
}

// The page's life: binding the video starts the first attempt, the page going closes the loop
// once.
TEST_F(SessionHandlerTest, VideoBindStartsTheSessionAndDetachClosesItOnce) {
  auto& log = LogCapture::get();
  make();
  log.clear();
  // A bind request without a destination is answered as handled but starts nothing.
  EXPECT_EQ(handler_->behavior_event(root_element(), 0, QV_VIDEO_BIND_RQ, nullptr), QV_HANDLED);
  EXPECT_TRUE(attempts().empty());
  // With 1 in place of 0 as the second argument the same request is left alone, even though it
  // carries a real destination. The unknown code 300 is left alone too.
  EXPECT_EQ(handler_->behavior_event(root_element(), 1, QV_VIDEO_BIND_RQ, video_destination()),
            QV_NOT_HANDLED);
  EXPECT_EQ(handler_->behavior_event(root_element(), 0, 300, nullptr), QV_NOT_HANDLED);
  for (int code : {QV_VIDEO_INITIALIZED, QV_VIDEO_STARTED, QV_VIDEO_STOPPED})
    EXPECT_EQ(handler_->behavior_event(root_element(), 0, code, nullptr), QV_HANDLED);
  EXPECT_TRUE(attempts().empty());
  EXPECT_EQ(handler_->behavior_event(root_element(), 0, QV_VIDEO_BIND_RQ, video_destination()),
            QV_HANDLED);
  {
    // The attempt may begin on another thread after behavior_event has returned, so the test waits
    // for it before it looks at the number, which is 1 for the first attempt.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !attempts_.empty(); });
  }
  EXPECT_EQ(attempts(), std::vector<std::uint32_t>{1});
  const std::string text = log.text();
  EXPECT_NE(text.find("[video] 209"), std::string::npos);
  EXPECT_NE(text.find("[video] start video thread on <element> which is about 0 pixels"),
            std::string::npos);
  EXPECT_NE(text.find("[video] 212 element ("), std::string::npos);

  // The session's display change restarts the bound destination.
  last_session().core.ui->call("setDisplay", nlohmann::json::array({0, 0, 1280, 720, false, 0}));
  // The width and height of the setDisplay call, its third and fourth values, have to show up in
  // the engine's video_start.
  const auto engine_calls = engine_.calls();
  EXPECT_NE(std::ranges::find(engine_calls, "video_start 1280x720"), engine_calls.end());

  // Detaching queues one Close. Detaching again queues nothing, so a loop is not told twice to
  // end.
  handler_->detached(root_element());
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].is<SessionData::Close>());
  handler_->detached(root_element());
  EXPECT_TRUE(drain().empty());
  // Later pushes find no page.
  const auto before = page_calls().size();
  // The session outlives the page here, so a push has to be dropped quietly; an unchanged number
  // of page calls shows that it was.
  last_session().core.ui->call("newMessage", nlohmann::json::array({"late"}));
  EXPECT_EQ(page_calls().size(), before);
}

TEST_F(SessionHandlerTest, ReconnectAtEachAttemptStatus) {
  make();
  start_loop();
  auto s = last_session();
  // While an attempt is still connecting, reconnect does nothing and still answers "undefined". A
  // running or an ended attempt is followed by a new one.
  const struct {
    std::uint8_t status;
    bool starts;
    bool closes;
  } cases[] = {
      {client::kAttemptConnecting, false, false},
      {client::kAttemptRunning, true, true},
      {client::kAttemptEnded, true, false},
  };
  for (const auto& c : cases) {
    {
      // The attempt's state is shared with the session's threads, so the status is set under its
      // own mutex.
      std::lock_guard lock(s.core.connection_attempt->mutex);
      s.core.connection_attempt->value.status = c.status;
    }
    auto old_rx = drain();
    const std::size_t before = attempts().size();
    EXPECT_EQ(call("reconnect", {A::b(false)}), "undefined");
    if (c.starts) {
      // The wait is for rows that expect a new attempt; in the connecting row there would be
      // nothing to wake it.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return attempts_.size() > before; });
    }
    EXPECT_EQ(attempts().size(), before + (c.starts ? 1 : 0)) << int(c.status);
    // The next row has to set the status on the session of the newest attempt.
    s = last_session();
  }
}

// A login prompt reaches the page while the session's page slot is held by the asking loop.
TEST_F(SessionHandlerTest, LoginPromptsAndMessageBoxesReachThePage) {
  make();
  start_loop();
  auto s = last_session();
  // The known text "Wrong Password" opens the box that asks for the password again, and the result
  // is true. Another text is shown as a plain login error, and the result is false.
  EXPECT_TRUE(s.core.ui->login_prompt("Wrong Password"));
  EXPECT_FALSE(s.core.ui->login_prompt("Something else"));
  const auto calls = page_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("msgbox_retry [\"re-input-password\",\"Wrong Password\""))
      << calls[0];
  EXPECT_TRUE(calls[1].starts_with("msgbox_retry [\"error\",\"Login Error\",\"Something else\""))
      << calls[1];
}

TEST_F(SessionHandlerTest, PasswordsAreNeverLogged) {
  auto& log = LogCapture::get();
  // The shared deps are const, so a copy is changed and put in their place before make() hands
  // them on. The empty sleep lets the typing thread run through without its pauses.
  auto deps = std::make_shared<ui_session_interface::SessionDeps>(*session_deps_);
  deps->sleep = [](std::chrono::milliseconds) {};
  session_deps_ = deps;
  make();
  start_loop();
  log.clear();
  call("login", {A::t("user"), A::t("os-secret-1"), A::t("secret-2"), A::b(true)});
  call("input_os_password", {A::t("os-secret-3"), A::b(true)});
  call("send2fa", {A::t("123456"), A::b(false)});
  // The typing thread's last key event, Return, ends its work.
  bool typed = false;
  // Looks for the Return key up to 6000 times with 5 ms between tries, about 30 seconds in all, so
  // a typing thread that stalls fails the test instead of hanging it.
  for (int i = 0; i < 6000 && !typed; ++i) {
    for (const auto& m : messages())
      if (m.has_key_event() && m.key_event().has_control_key() &&
          m.key_event().control_key() == vqz::ControlKey::Return)
        typed = true;
    if (!typed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(typed);
  // The log is read after the typing has ended, so that lines written by the typing thread are
  // covered as well.
  const std::string text = log.text();
  for (const char* secret : {"os-secret-1", "secret-2", "os-secret-3"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(SessionHandlerTest, MessagesForThePeer) {
  make();
  start_loop();
  auto s = last_session();
  // The platform decides how ctrl_alt_del is sent. For Linux it is a press of Delete with Alt and
  // Control as modifiers, and for Windows the single key CtrlAltDel.
  s.core.lc->write([](SessionLoginConfig& c) { c.peer_platform = "Linux"; });

  call("send_chat", {A::t("hello")});
  // messages() empties the channel, so at(0) is the first message since the previous check; at()
  // throws when there is none, which fails the test.
  EXPECT_EQ(messages().at(0).misc().chat_message().text, "hello");

  call("ctrl_alt_del", {});
  auto key = messages().at(0).key_event();
  EXPECT_EQ(key.control_key(), vqz::ControlKey::Delete);
  EXPECT_TRUE(key.press);
  EXPECT_EQ(key.modifiers,
            (std::vector<vqz::ControlKey>{vqz::ControlKey::Alt, vqz::ControlKey::Control}));
  s.core.lc->write([](SessionLoginConfig& c) { c.peer_platform = "Windows"; });
  call("ctrl_alt_del", {});
  EXPECT_EQ(messages().at(0).key_event().control_key(), vqz::ControlKey::CtrlAltDel);
  call("lock_screen", {});
  key = messages().at(0).key_event();
  EXPECT_EQ(key.control_key(), vqz::ControlKey::LockScreen);
  EXPECT_TRUE(key.down);

  // The custom quality reaches the peer in the bits above the lowest eight.
  call("save_custom_image_quality", {A::i(50)});
  // 50 << 8 is 12800. The page, however, reads back the plain 50 in the next line, so the shift
  // belongs to the message and not to the answer.
  EXPECT_EQ(messages().at(0).misc().option().custom_image_quality, 50 << 8);
  EXPECT_EQ(call("get_custom_image_quality", {}), "[50]");
  EXPECT_EQ(call("get_image_quality", {}), "\"custom\"");

  call("send2fa", {A::t("654321"), A::b(true)});
  auto twofa = messages().at(0).auth_2fa();
  EXPECT_EQ(twofa.code, "654321");
  // Asking to trust this device adds 32 bytes of hardware id and stores the option as "Y". The
  // later call without trust sends an empty id and clears the option again.
  EXPECT_EQ(twofa.hwid.size(), 32u);
  EXPECT_EQ(cfg::load_peer_config(kPeer).options["trust-this-device"], "Y");
  call("send2fa", {A::t("654321"), A::b(false)});
  EXPECT_EQ(messages().at(0).auth_2fa().hwid.size(), 0u);
  EXPECT_EQ(s.core.lc->snapshot().config.options["trust-this-device"], "");

  // A display with a custom resolution switches at that size, then captures only it.
  s.core.lc->write([](SessionLoginConfig& c) { c.config.custom_resolutions["1"] = {1024, 768}; });
  // Resolutions are stored under the display's number as text, so display 1 finds 1024x768 under
  // "1". Display 0 has no entry, and its switch message carries a width of 0.
  call("switch_display", {A::i(1)});
  auto sent = messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      std::tuple(sent[0].misc().switch_display().display, sent[0].misc().switch_display().width,
                 sent[0].misc().switch_display().height),
      std::tuple(1, 1024, 768));
  // The set holds display 1 alone, so the display shown before is no longer captured.
  EXPECT_EQ(sent[1].misc().capture_displays().set, std::vector<std::int32_t>{1});
  call("switch_display", {A::i(0)});
  sent = messages();
  EXPECT_EQ(sent.at(0).misc().switch_display().width, 0);

  call("read_remote_dir", {A::t("/srv"), A::b(true)});
  auto dir = messages().at(0).file_action().read_dir();
  EXPECT_EQ(std::tuple(dir.path, dir.include_hidden), std::tuple("/srv", true));
  call("refresh_video", {A::i(9)});
  // The display number 9 does not appear in this check: the message read here carries a plain
  // flag.
  EXPECT_TRUE(messages().at(0).misc().refresh_video());
  call("toggle_privacy_mode", {A::t("impl"), A::b(false)});
  EXPECT_EQ(messages().at(0).misc().toggle_privacy_mode().impl_key, "impl");
}

TEST_F(SessionHandlerTest, PerPeerSettingsAndQueries) {
  make();
  start_loop();
  auto s = last_session();
  // Saved through the session's login config, so the values are in its memory and in the peer's
  // file; the second handler made below reads them from there.
  s.core.lc->write([](SessionLoginConfig& c) {
    cfg::PeerConfig config;
    config.info = {"alice", "host", "Linux"};
    config.size = {1, 2, 3, 4};
    config.size_ft = {5, 6, 7, 8};
    c.save_config(config);
  });
  EXPECT_EQ(call("get_default_pi", {}),
            R"({"username":"alice","hostname":"host","platform":"Linux"})");
  EXPECT_EQ(call("get_size", {}), "[1,2,3,4]");
  call("set_option", {A::t("remote_dir"), A::t("/tmp")});
  // remote_dir is kept per remote user, as a JSON object inside the option's text with the user
  // name as key. get_option gives back just the folder of the current user, alice.
  EXPECT_EQ(cfg::load_peer_config(kPeer).options["remote_dir"], R"({"alice":"/tmp"})");
  EXPECT_EQ(call("get_option", {A::t("remote_dir")}), "\"/tmp\"");
  EXPECT_EQ(call("get_option", {A::t("unset")}), "\"\"");
  call("set_option", {A::t("remote_dir"), A::t("")});
  // An empty folder removes the user's entry and leaves an empty object, not an entry with an
  // empty text.
  EXPECT_EQ(cfg::load_peer_config(kPeer).options["remote_dir"], "{}");
  EXPECT_EQ(call("get_option", {A::t("remote_dir")}), "\"\"");

  call("add_port_forward", {A::i(8080), A::t("db"), A::i(5432)});
  call("add_port_forward", {A::i(8081), A::t("web"), A::i(80)});
  EXPECT_EQ(call("get_port_forwards", {}), R"([[8080,"db",5432],[8081,"web",80]])");
  // Throws away whatever the calls so far have queued, so that the next drain holds the removal
  // alone.
  drain();
  call("remove_port_forward", {A::i(9999)});  // not stored: stored all the same, and sent
  auto items = drain();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<SessionData::RemovePortForward>(items[0].item).port, 9999);
  call("remove_port_forward", {A::i(8080)});
  EXPECT_EQ(call("get_port_forwards", {}), R"([[8081,"web",80]])");
  EXPECT_EQ(cfg::load_peer_config(kPeer).port_forwards.size(), 1u);

  // The environment is looked up in env_ at the time of a call, so it can be changed without
  // making a new handler.
  env_ = {{"XDG_CURRENT_DESKTOP", "XFCE"}, {"HOME", "/home/alice"}};
  EXPECT_EQ(call("is_xfce", {}), "true");
  EXPECT_EQ(call("get_home_dir", {}), "\"/home/alice\"");
  // The desktop's name is compared with its case, so "xfce" does not count. An empty HOME is
  // treated like a missing one.
  env_ = {{"XDG_CURRENT_DESKTOP", "xfce"}, {"HOME", ""}};
  EXPECT_EQ(call("is_xfce", {}), "false");
  EXPECT_NE(call("get_home_dir", {}), "\"\"");  // the user database's folder
  EXPECT_EQ(call("get_platform", {A::b(false)}), "\"Linux\"");
  EXPECT_EQ(call("get_path_sep", {A::b(false)}), "\"/\"");
  EXPECT_TRUE(call("get_icon", {}).starts_with("\"data:image/png;base64,iVBOR"));

  // The file-transfer window reads its own geometry.
  make("--file-transfer");
  // The same stored config gives two answers: a "--connect" window reports size, 1 to 4, and a
  // "--file-transfer" window reports size_ft, 5 to 8.
  EXPECT_EQ(call("get_size", {}), "[5,6,7,8]");
  EXPECT_EQ(call("is_file_transfer", {}), "true");
}

TEST_F(SessionHandlerTest, LocalFoldersAndTheAuditAddress) {
  namespace fs = std::filesystem;
  make();
  const fs::path dir = fs::path(::testing::TempDir()) / "handler_read_dir";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.txt") << "abc";
  // With hidden files left out the listing holds sub and a.txt, two entries; with them it also
  // holds .hidden, which makes three.
  std::ofstream(dir / ".hidden") << "x";
  auto listing = nlohmann::json::parse(call("read_dir", {A::t(dir.string()), A::b(false)}));
  EXPECT_EQ(listing["path"], dir.string());
  EXPECT_EQ(listing["id"], 0);
  EXPECT_EQ(listing["entries"].size(), 2u);
  EXPECT_EQ(
      nlohmann::json::parse(call("read_dir", {A::t(dir.string()), A::b(true)}))["entries"].size(),
      3u);
  // A folder that can't be listed gives the text "null", not an error and not an empty listing.
  EXPECT_EQ(call("read_dir", {A::t((dir / "missing").string()), A::b(false)}), "null");

  // The screenshot's "Save as" starts in the documents folder of the user's folder list, or in
  // the home folder when that names none or a missing one.
  const fs::path config = dir / "config";
  fs::create_directories(config);
  // $HOME in the file stands for the home folder from env_, so the entry means the folder Docs
  // under dir.
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  // XDG_CONFIG_HOME is set in the real process environment, while HOME in the next line goes
  // through the handler's own lookup.
  test_support::ScopedEnv xdg({{"XDG_CONFIG_HOME", config.string()}});
  env_ = {{"HOME", dir.string()}};
  // Docs does not exist yet, so the home folder is the answer; once it has been created, the same
  // call returns Docs.
  EXPECT_EQ(call("documents_dir", {}), nlohmann::json(dir.string()).dump());
  fs::create_directories(dir / "Docs");
  EXPECT_EQ(call("documents_dir", {}), nlohmann::json((dir / "Docs").string()).dump());
  fs::remove_all(dir / "Docs");

  // A local folder is removed only when empty.
  call("remove_dir", {A::i(1), A::t(dir.string()), A::b(false)});
  EXPECT_TRUE(fs::exists(dir));
  call("remove_dir", {A::i(1), A::t((dir / "sub").string()), A::b(false)});
  EXPECT_FALSE(fs::exists(dir / "sub"));
  // A plain file is not removed by remove_dir either, so a wrong path from the page costs no file
  // here.
  call("remove_dir", {A::i(1), A::t((dir / "a.txt").string()), A::b(false)});
  EXPECT_TRUE(fs::exists(dir / "a.txt"));

  EXPECT_EQ(call("get_audit_server", {A::t("file")}), "\"\"");
  // The address depends on the access token: without one it is empty, as the calling convention
  // table also shows for "conn".
  token_ = "token";
  const std::string address = call("get_audit_server", {A::t("conn")});
  EXPECT_TRUE(address.ends_with("/api/audit/conn\"")) << address;
}

TEST_F(SessionHandlerTest, SiblingWindowsAndScreenshots) {
  auto& log = LogCapture::get();
  std::vector<std::vector<std::string>> spawned;
  SessionHandlerDeps deps;
  // Captured by reference, so setting it later makes the same handler's next start fail.
  bool fail = false;
  deps.spawn = [&](const std::vector<std::string>& args) -> base::Result<void> {
    spawned.push_back(args);
    if (fail) return base::make_error("no such program");
    return {};
  };
  std::vector<std::vector<std::string>> browsed;
  deps.start_detached = [&](const std::vector<std::string>& args) -> base::Result<void> {
    browsed.push_back(args);
    return {};
  };
  deps.control.screenshots = std::make_shared<client::ScreenshotSlot>();
  // A second pointer to the slot given to the handler, through which the test can store a picture
  // after make().
  auto screenshots = deps.control.screenshots;
  make("--connect", deps);
  // A box's link goes to the browser; only a web address does.
  call("open_url", {A::t("https://docs.pelvantor.org/docs/en/")});
  // A file address is dropped, so browsed still holds the one entry from the web address. That
  // entry has two parts, with the address last.
  call("open_url", {A::t("file:///etc/passwd")});
  ASSERT_EQ(browsed.size(), 1u);
  EXPECT_EQ(browsed[0].size(), 2u);
  EXPECT_EQ(browsed[0].back(), "https://docs.pelvantor.org/docs/en/");
  call("transfer_file", {});
  call("tunnel", {});
  // A sibling window gets its mode, the peer and the password of this window's record, so it can
  // connect without asking again.
  EXPECT_EQ(spawned,
            (std::vector<std::vector<std::string>>{{"--file-transfer", std::string(kPeer), "pw"},
                                                   {"--port-forward", std::string(kPeer), "pw"}}));
  fail = true;
  log.clear();
  call("transfer_file", {});
  call("tunnel", {});
  EXPECT_NE(log.text().find("Failed to spawn file transfer: no such program"), std::string::npos);
  EXPECT_NE(log.text().find("Failed to spawn IP tunneling: no such program"), std::string::npos);

  const auto file = std::filesystem::path(::testing::TempDir()) / "handler_shot.png";
  std::filesystem::remove(file);
  // Three bytes stored, three bytes in the file: the picture is written as it is. Saving empties
  // the slot, which is why the second call finds no cached screenshot.
  screenshots->store({1, 2, 3});
  EXPECT_EQ(call("handle_screenshot", {A::t("0:" + file.string())}), "\"\"");
  EXPECT_EQ(std::filesystem::file_size(file), 3u);
  EXPECT_EQ(call("handle_screenshot", {A::t("0:" + file.string())}), "\"No cached screenshot\"");
}

// Builds a cursor message as a peer would send it, with compressed pixels. The sizes are taken as
// given and not checked against the pixels, so that the tests can make them disagree.
vqz::CursorData cursor_data(std::uint64_t id, const std::vector<std::uint8_t>& rgba, std::int32_t w,
                            std::int32_t h, std::int32_t hotx = 0) {
  vqz::CursorData c;
  c.id = id;
  c.width = w;
  c.height = h;
  c.hotx = hotx;
  c.colors =
      base::proto::Bytes(std::span<const std::uint8_t>(vqz_common::compress::compress(rgba)));
  return c;
}

// Peer cursors on their way into the page's engine values: content keys for old peers, the fix
// for a fully transparent cursor, and "Rejected cursor" for sizes that disagree with the pixels
// or pass the bound.
TEST_F(SessionHandlerTest, ASiblingWindowThatEndsIsCollected) {
  // The program's own start-up script stands in for the sibling: it says who it is and ends.
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("sibling-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto pid_file = dir / "pid";
  // The script writes its process id to a second name and then renames it, so a reader finds
  // either no file or a complete number. $$ is the id of the shell itself, the process that was
  // started.
  std::ofstream(dir / "AppRun") << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".new'\nmv '"
                                << pid_file.string() << ".new' '" << pid_file.string() << "'\n";
  std::filesystem::permissions(dir / "AppRun", std::filesystem::perms::owner_all);
  // Points the handler's own way of starting a sibling at this folder; no spawn function is passed
  // to make() below, so the built-in one is used.
  test_support::ScopedEnv appdir({{"APPDIR", dir.string()}});
  make("--connect", {});
  // Each click starts one: none may stay a zombie until the window's process ends.
  for (const char* method : {"transfer_file", "tunnel"}) {
    // Without this the second round could read the first sibling's id and pass without looking at
    // its own.
    std::filesystem::remove(pid_file);
    call(method, {});
    std::string pid;
    ASSERT_TRUE(test_support::wait_until([&] { return bool(std::ifstream(pid_file) >> pid); },
                                         std::chrono::seconds(20)))
        << method;
    // An ended process keeps its folder under /proc until its parent has collected it, so the
    // folder's disappearance shows that the sibling was waited for.
    const auto proc = std::filesystem::path("/proc") / pid;
    EXPECT_TRUE(test_support::wait_until([&] { return !std::filesystem::exists(proc); },
                                         std::chrono::seconds(20)))
        << method << ": the sibling " << pid << " is left unreaped";
  }
  std::filesystem::remove_all(dir);
}

TEST_F(SessionHandlerTest, CursorsReachThePageOrAreRejected) {
  auto& log = LogCapture::get();
  make();
  start_loop();
  // Four pixels of four bytes, enough for a 2x2 cursor: 2 * 2 * 4 = 16 bytes. The last byte of a
  // pixel is its opacity, so the arrow has two visible pixels.
  const std::vector<std::uint8_t> arrow = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> clear(16, 0);
  // Made from the cursor with id 11, but expected for id 12 as well, since the key follows the
  // content and not the id.
  const std::string arrow_key =
      std::to_string(client::cursor_content_key(cursor_data(11, arrow, 2, 2)));
  // 2x2 needs 16 bytes, so 12 and 20 are refused. The size -2 by -2 also multiplies to 16 bytes
  // and has to be caught by its sign. A hot spot at 2 lies outside a width of 2. 513x1 has
  // matching pixels but is over the bound, while 512x512, with 1048576 bytes, passes. A rejected
  // cursor is still selected by its id, but its pixels are not sent to the page.
  const struct {
    std::string version;
    vqz::CursorData cursor;
    std::vector<std::string> page;  // the page calls, each up to its argument list's end
    bool rejected;
  } cases[] = {
      {"1.4.9",
       cursor_data(11, arrow, 2, 2),
       {"setCursorData [\"" + arrow_key + "\",0,0,2,2,"},
       false},
      // The same shape under another id: only selected, by the same key.
      {"1.4.9", cursor_data(12, arrow, 2, 2), {"setCursorId [\"" + arrow_key + "\"] t"}, false},
      {"1.5.0", cursor_data(11, arrow, 2, 2), {"setCursorData [\"11\",0,0,2,2,"}, false},
      {"1.5.0", cursor_data(12, arrow, 2, 2), {"setCursorData [\"12\",0,0,2,2,"}, false},
      {"1.5.0",
       cursor_data(3, std::vector<std::uint8_t>(12, 7), 2, 2),
       {"setCursorId [\"3\"] t"},
       true},
      {"1.5.0",
       cursor_data(4, std::vector<std::uint8_t>(20, 7), 2, 2),
       {"setCursorId [\"4\"] t"},
       true},
      {"1.5.0", cursor_data(5, arrow, 0, 4), {"setCursorId [\"5\"] t"}, true},
      {"1.5.0", cursor_data(6, arrow, -2, -2), {"setCursorId [\"6\"] t"}, true},
      {"1.5.0", cursor_data(7, arrow, 2, 2, 2), {"setCursorId [\"7\"] t"}, true},
      {"1.5.0",
       cursor_data(8, std::vector<std::uint8_t>(4 * 513 * 1, 1), 513, 1),
       {"setCursorId [\"8\"] t"},
       true},
      {"1.5.0",
       cursor_data(9, std::vector<std::uint8_t>(4 * 512 * 512, 1), 512, 512),
       {"setCursorData [\"9\",0,0,512,512,"},
       false},
  };
  auto loop = std::make_unique<client::SessionLoop>(last_session().core);
  std::string version;
  for (const auto& c : cases) {
    // A new loop for each version starts with no cursors remembered. That is why id 11 is sent in
    // full again under 1.5.0, while under 1.4.9 the second cursor with the same content is just
    // selected.
    if (c.version != version) {
      version = c.version;
      loop = std::make_unique<client::SessionLoop>(last_session().core);
      loop->session.lc->write(
          [&](SessionLoginConfig& lc) { lc.version = client::peer_version_number(version); });
    }
    // Page calls and log are cleared before each cursor, so what is found afterwards comes from
    // this row.
    engine_.record_.clear();
    log.clear();
    client::session_cursor_data(*loop, c.cursor);
    const auto calls = page_calls();
    ASSERT_EQ(calls.size(), c.page.size()) << c.cursor.id;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_TRUE(calls[i].starts_with(c.page[i])) << calls[i];
      // The record ends with one letter for each argument: six here, and a single t for
      // setCursorId.
      if (calls[i].starts_with("setCursorData")) {
        EXPECT_TRUE(calls[i].ends_with(" tiiiiy"));
      }
    }
    EXPECT_EQ(
        log.text().find("Rejected cursor " + std::to_string(c.cursor.id)) != std::string::npos,
        c.rejected)
        << c.cursor.id;
  }

  log.clear();
  client::session_cursor_data(*loop, cursor_data(20, clear, 2, 2));
  EXPECT_NE(log.text().find("Fix transparent"), std::string::npos);
  // An old peer's id is answered by its content key; an unknown id passes unchanged.
  loop = std::make_unique<client::SessionLoop>(last_session().core);
  loop->session.lc->write(
      [](SessionLoginConfig& lc) { lc.version = client::peer_version_number("1.4.0"); });
  client::session_cursor_data(*loop, cursor_data(11, arrow, 2, 2));
  // Clears the setCursorData call of the line before, so the comparison sees the two selections
  // alone.
  engine_.record_.clear();
  client::session_cursor_id(*loop, 11);
  client::session_cursor_id(*loop, 99);
  EXPECT_EQ(page_calls(), (std::vector<std::string>{"setCursorId [\"" + arrow_key + "\"] t",
                                                    "setCursorId [\"99\"] t"}));
}

TEST_F(SessionHandlerTest, NoteIsKeptAndUploadedOnAThreadOfItsOwn) {
  std::mutex posted_mutex;
  std::condition_variable posted_cv;
  std::vector<std::pair<std::string, std::string>> posted;
  // As in the password test, the deps are copied, changed and put back before make().
  auto deps = std::make_shared<ui_session_interface::SessionDeps>(*session_deps_);
  deps->post = [&](std::string url, std::string body) -> base::Result<std::string> {
    std::lock_guard lock(posted_mutex);
    posted.emplace_back(std::move(url), std::move(body));
    posted_cv.notify_all();
    return std::string();
  };
  session_deps_ = deps;
  // Without a token the audit address is empty, so there would be no address to post the note to.
  token_ = "token";
  make();
  EXPECT_EQ(call("send_note", {A::t("checked the disk")}), "undefined");
  // The upload runs on its own thread, so the answer "undefined" says nothing about it. The wait
  // releases the mutex, which lets the post function add its entry, and holds it again for the
  // checks that follow.
  std::unique_lock lock(posted_mutex);
  posted_cv.wait(lock, [&] { return !posted.empty(); });
  EXPECT_TRUE(posted[0].first.ends_with("/api/audit/conn")) << posted[0].first;
  const auto body = nlohmann::json::parse(posted[0].second);
  EXPECT_EQ(body["note"], "checked the disk");
  EXPECT_EQ(body["id"], kPeer);
}

// The session's threads push and ask for logins while the page detaches, comes back and the
// handler goes: nothing reaches a page that is gone, and nothing crashes.
TEST_F(SessionHandlerTest, SessionThreadsWhileTheWindowGoes) {
  make();
  start_loop();
  auto s = last_session();
  // Four threads with 1000 rounds each: every tenth round asks for a login, 100 for each thread,
  // and the other 900 push job progress.
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&s, &started, t] {
      ++started;
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0)
          s.core.ui->login_prompt("Wrong Password");
        else
          s.core.ui->call("jobProgress", nlohmann::json::array({t, i, 1.5, 2.0}));
      }
    });
  while (started.load() < kThreads) std::this_thread::yield();
  // The threads are all running by now, so their calls fall before, during and after the page's
  // changes.
  for (int i = 0; i < 200; ++i) {
    handler_->detached(root_element());
    handler_->attached(root_element());
  }
  // The session copy s keeps the session's side alive, so the threads may go on calling it after
  // the handler is gone.
  handler_.reset();
  // Counted while the threads may still be pushing and compared after they have been joined, so a
  // call that slipped through after the reset would show.
  const auto after = page_calls().size();
  for (auto& th : threads) th.join();
  s.core.ui->call("newMessage", nlohmann::json::array({"late"}));
  // With no page to show the prompt, even the known text gives false.
  EXPECT_FALSE(s.core.ui->login_prompt("Wrong Password"));
  EXPECT_EQ(page_calls().size(), after);
}

TEST(GetChar, KeyNamesThenUnshiftedCodes) {
  auto& log = LogCapture::get();
  // A known name decides before the code is looked at; names without a character, such as VK_F5,
  // give an empty text and no log line. For an unknown name the code is turned into the character
  // its key gives without Shift: 64, the @ sign, becomes "2", and the question mark becomes "/".
  // 65300 and 65516 give an empty text quietly, whereas 97, -1 and 65512 are logged as unknown.
  const struct {
    std::string name;
    std::int32_t code;
    std::string out;
    bool logged;
  } cases[] = {
      {"VK_PLUS", 0, "=", false},     {"VK_A", 0, "a", false}, {"VK_F5", 0, "", false},
      {"CTRL_ALT_DEL", 0, "", false}, {"x", 64, "2", false},   {"x", '~', "`", false},
      {"x", '"', "'", false},         {"x", '|', "\\", false}, {"x", '.', ".", false},
      {"x", '`', "`", false},         {"x", '?', "/", false},  {"x", 65300, "", false},
      {"x", 65516, "", false},        {"x", 97, "", true},     {"x", -1, "", true},
      {"x", 65512, "", true},
  };
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(get_char(c.name, c.code), c.out) << c.name << " " << c.code;
    EXPECT_EQ(log.text().find("Unknown key code " + std::to_string(c.code)) != std::string::npos,
              c.logged)
        << c.code;
  }
}

TEST(SwapMouseButtons, OnlyASingleButtonIsExchanged) {
  // 0x10 and 0x08 change places when just one of them is set: 0x10 | 1 becomes 0x08 | 1. With both
  // set the mask stays, and other bits are carried over, so 0x20 | 0x10 | 1 becomes 0x20 | 0x08 |
  // 1.
  const struct {
    std::int32_t mask;
    bool swap;
    std::int32_t out;
  } cases[] = {
      {0x10 | 1, true, 0x08 | 1},
      {0x08 | 2, true, 0x10 | 2},
      {0x18 | 1, true, 0x18 | 1},
      {0x10 | 1, false, 0x10 | 1},
      {0, true, 0},
      {0x20 | 0x10 | 1, true, 0x20 | 0x08 | 1},
  };
  for (const auto& c : cases) EXPECT_EQ(swap_mouse_buttons(c.mask, c.swap), c.out) << c.mask;
}

TEST(IconPath, EntriesByTypeAndOnlyPlainNamesAsExtension) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "icon_path_test" / "icons";
  // Starts from nothing, parent folder included, so entries left by an earlier run can't affect
  // the count at the end.
  fs::remove_all(dir.parent_path());
  // Type 4 gives "file" with the extension added when it is a plain name; dots, slashes and an
  // embedded NUL make it fall back to "file". That row passes the length 3, since a text made from
  // the bare literal would end at the NUL. Types 2 and 5 give links, and 0, 1 and -7 give the
  // folder itself.
  const struct {
    std::int32_t type;
    std::string ext;
    std::string entry;  // "" for the folder itself
  } cases[] = {
      {4, "", "file"},        {4, "png", "file.png"}, {4, "..", "file"},
      {4, ".", "file"},       {4, "a/b", "file"},     {4, std::string("p\0q", 3), "file"},
      {4, "../../x", "file"}, {0, "png", ""},         {1, "", ""},
      {2, "", "dir_link"},    {5, "", "file_link"},   {-7, "", ""},
  };
  for (const auto& c : cases) {
    const std::string path = icon_path(dir, c.type, c.ext);
    EXPECT_EQ(path, c.entry.empty() ? dir.string() : (dir / c.entry).string()) << c.type << c.ext;
    // symlink_status looks at the entry itself, so a link counts as present whatever it points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "dir_link"));
  EXPECT_TRUE(fs::is_symlink(dir / "file_link"));
  // is_regular_file follows the link, so this also shows that its target exists and is a file.
  EXPECT_TRUE(fs::is_regular_file(dir / "file_link"));
  // Nothing was made outside the folder.
  EXPECT_FALSE(fs::exists(dir.parent_path() / "x"));
  // Twelve calls leave four entries, so the refused extensions made no files of their own and
  // repeated calls reuse what is there.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 4u);  // file, file.png, dir_link, file_link
}

}  // namespace
}  // namespace libquorvane::ui::remote
