// unit
// The session loop of one attempt against a scripted peer over a sealed loopback stream: the
// login, frames and window items, the endings, and the video path from an encoded frame to a
// decoded image and its acknowledgement.

#include "src/client/io_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libs/base/proto/message_codec.h"
#include "libs/pixora/src/common/codec_test_support.h"
#include "libs/pixora/src/common/vpxcodec.h"
#include "src/client/peer_limits.h"
#include "src/client/session_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

namespace asio = boost::asio;
using testing::TestSession;

// Scripted answers of the loop's neighbours: each does what its test sets and otherwise what an
// absent answer would (the item goes on, nothing else happens).
struct ScriptedItems : SessionItems {
  std::function<asio::awaitable<bool>(SessionData, FramedStream&)> handle;
  asio::awaitable<bool> handle_data(SessionLoop&, SessionData data, FramedStream& peer) override {
    return handle(std::move(data), peer);
  }
};
struct ScriptedFiles : FileAnswers {
  std::function<asio::awaitable<bool>(vqz::FileResponse)> response;
  std::function<void(std::uint64_t)> progress;
  asio::awaitable<bool> file_response(SessionLoop&, vqz::FileResponse r, FramedStream&) override {
    if (response) co_return co_await response(std::move(r));
    co_return true;
  }
  asio::awaitable<bool> file_action(SessionLoop&, vqz::FileAction, FramedStream&) override {
    co_return true;
  }
  void job_progress(SessionLoop&, std::uint64_t elapsed_ms) override {
    if (progress) progress(elapsed_ms);
  }
  void restore_transfer_jobs(SessionLoop&) override {}
  void save_transfer_jobs(SessionLoop&, bool) override {}
};
struct ScriptedProbes : StreamProbes {
  std::function<asio::awaitable<void>()> delay;
  asio::awaitable<void> test_delay(SessionLoop&, vqz::TestDelay, FramedStream&) override {
    return delay();
  }
  void on_video_frame(const vqz::VideoFrame&, std::size_t) override {}
  void on_decoded(std::size_t, const vqz::VideoFrame&, const pixora::common::ImageRgb&) override {}
};
struct ScriptedImages : ImageSink {
  std::function<void(std::size_t, const pixora::common::ImageRgb&)> image;
  void on_image(std::size_t display, const pixora::common::ImageRgb& rgb) override {
    image(display, rgb);
  }
};

struct Attempt {
  asio::io_context io;
  TestSession t;
  std::optional<testing::StreamPair> pair;
  IoLoopOptions options;
  std::vector<std::uint32_t> ended;
  SessionLoopHooks hooks;

  Attempt() {
    pair.emplace(testing::sealed_pair(io));
    options.connect = [this](Session&, std::string,
                             std::string) -> asio::awaitable<base::Result<ClientConnection>> {
      ClientConnection c;
      c.stream = std::move(pair->ours);
      c.label = "Relay";
      co_return c;
    };
    options.on_end = [this](std::uint32_t a) { ended.push_back(a); };
    t.session.connection_attempt->value.attempt = 3;
  }

  // Runs the loop and `peer` (the scripted peer on the other end) until both have ended.
  void run(std::function<asio::awaitable<void>(FramedStream&, Session&)> peer) {
    SessionLoop loop(t.session, hooks);
    bool peer_done = false;
    asio::co_spawn(io, io_loop_run(loop, "key", "token", 3, options), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await peer(pair->peer, t.session);
          peer_done = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(peer_done);
  }
};

// A login answer that lets the session in, with one display; `more` adds to the information.
vqz::Message accepted_login(const std::function<void(vqz::PeerInfo&)>& more = {}) {
  vqz::Message m;
  auto& info = m.mut_login_response().mut_peer_info();
  info.platform = "Linux";
  info.version = "1.5.1";
  vqz::DisplayInfo display;
  display.width = 1280;
  display.height = 800;
  info.displays.push_back(display);
  if (more) more(info);
  return m;
}

std::vector<std::string> boxes(const TestSession& t) {
  std::vector<std::string> out;
  for (auto& call : t.ui->calls())
    if (call.starts_with("msgbox")) out.push_back(call);
  return out;
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(IoLoop, FailedConnectShowsTheErrorAndEndsTheAttempt) {
  Attempt a;
  a.options.connect = [](Session&, std::string,
                         std::string) -> asio::awaitable<base::Result<ClientConnection>> {
    co_return std::unexpected(base::Error("Failed to connect via relay server: refused"));
  };
  a.run([](FramedStream&, Session&) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(a.t.ui->calls(),
            std::vector<std::string>{"msgbox error|Connection Error|Failed to connect via relay "
                                     "server: refused|"});
  EXPECT_EQ(a.ended, std::vector<std::uint32_t>{3});
  EXPECT_EQ(a.t.session.connection_attempt->value.status, kAttemptEnded);
}

// Login, then the window closes the session: the peer gets an empty close reason and the end of
// the stream.
TEST(IoLoop, LoginThenCloseSendsAnEmptyCloseReason) {
  test_support::TempHome home;
  Attempt a;
  a.t.session.lc->write([](SessionLoginConfig& c) { c.shared_password = "secret"; });
  std::vector<std::string> seen;
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    vqz::Message hash;
    hash.mut_hash().salt = "s";
    hash.mut_hash().challenge = "c";
    co_await testing::send_message(peer, hash);
    auto login = co_await testing::next_message(peer);
    EXPECT_TRUE(login && login->has_login_request());
    if (login) {
      auto text = [](std::string_view v) {
        return std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
      };
      auto want = sha256_concat(sha256_concat(text("secret"), text("s")), text("c"));
      const auto& got = login->login_request().password;
      EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), want);
    }
    EXPECT_EQ(s.connection_attempt->value.status, kAttemptRunning);
    EXPECT_TRUE(s.lc->snapshot().received);
    EXPECT_EQ(s.lc->snapshot().direct, std::optional<bool>(false));
    s.send_data(SessionData::Close{});
    while (auto m = co_await testing::next_message(peer)) {
      if (m->has_misc() && m->misc().has_close_reason())
        seen.push_back("close '" + m->misc().close_reason() + "'");
    }
    seen.push_back("end");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"close ''", "end"}));
  EXPECT_EQ(a.ended, std::vector<std::uint32_t>{3});
  EXPECT_TRUE(a.t.ui->calls_of("setConnectionType") ==
              std::vector<std::string>{"[true,false,\"Relay\"]"});
  EXPECT_TRUE(boxes(a.t).empty());
  EXPECT_FALSE(a.t.session.sender->take());
}

TEST(IoLoop, EndingsByThePeer) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(FramedStream&)> peer;
    std::vector<std::string> boxes;
  };
  const std::vector<Case> cases = {
      {"stream closed",
       [](FramedStream& p) -> asio::awaitable<void> {
         p.close();
         co_return;
       },
       {"msgbox error|Connection Error|Reset by the peer|"}},
      {"close reason",
       [](FramedStream& p) -> asio::awaitable<void> {
         vqz::Message m;
         m.mut_misc().set_close_reason("Closed manually by the peer");
         co_await testing::send_message(p, m);
         while (co_await testing::next_message(p)) {
         }
       },
       {"msgbox error|Connection Error|Closed manually by the peer|"}},
      {"final login error",
       [](FramedStream& p) -> asio::awaitable<void> {
         vqz::Message m;
         m.mut_login_response().set_error("Offline");
         co_await testing::send_message(p, m);
         while (co_await testing::next_message(p)) {
         }
       },
       {"msgbox error|Login Error|Offline|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a;
    a.run([&](FramedStream& p, Session&) { return c.peer(p); });
    std::vector<std::string> boxes;
    for (auto& call : a.t.ui->calls())
      if (call.starts_with("msgbox")) boxes.push_back(call);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(a.ended, std::vector<std::uint32_t>{3});
  }
}

// A reconnect closes the running loop and the next attempt stores its own sender; the old loop
// ending after that leaves the new sender in place, so the window still reaches the new attempt
// (its logins, input and its own close).
TEST(IoLoop, AnOldLoopEndingLateLeavesTheNewAttemptsSender) {
  Attempt a;
  auto next = vqz_common::runtime::make_unbounded_channel<SessionData>(a.io.get_executor());
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    while (s.connection_attempt->value.status != kAttemptRunning)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    s.send_data(SessionData::Close{});
    s.sender->replace(next.sender);
    while (co_await testing::next_message(peer)) {
    }
  });
  EXPECT_EQ(a.ended, std::vector<std::uint32_t>{3});
  a.t.session.send_data(SessionData::NewRdp{});
  auto item = next.receiver.try_receive();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->is<SessionData::NewRdp>());
}

// A loop that fails on its thread still ends its attempt: one left "connecting" would refuse
// every later reconnect.
TEST(IoLoop, ALoopThatThrowsEndsItsAttempt) {
  TestSession t;
  t.session.connection_attempt->value = {4, kAttemptConnecting};
  IoLoopOptions options;
  options.connect = [](Session&, std::string,
                       std::string) -> asio::awaitable<base::Result<ClientConnection>> {
    throw std::runtime_error("broken");
    co_return base::make_error("unreachable");
  };
  io_loop_start(t.session, "key", "token", 4, std::move(options), {}).join();
  EXPECT_EQ(t.session.connection_attempt->value.status, kAttemptEnded);
}

// A connection that drops after this side asked the peer to restart shows no error while the
// restart is under 300 s old: the window says that the peer restarts instead.
TEST(IoLoop, ADropDuringTheRequestedRestartShowsTheRestartInsteadOfAnError) {
  const auto asked = std::chrono::steady_clock::time_point(std::chrono::hours(2));
  const std::string restart =
      "msgbox restarting|Restarting remote device|Connection in progress. Please wait.|";
  const std::string error = "msgbox error|Connection Error|Reset by the peer|";
  const struct {
    std::chrono::milliseconds since;
    bool restarting;
    std::string box;
  } cases[] = {
      {std::chrono::seconds(10), true, restart},
      {std::chrono::seconds(299), true, restart},
      {std::chrono::seconds(300), true, error},
      {std::chrono::seconds(-5), true, restart},  // a clock that reads earlier than the request
      {std::chrono::seconds(10), false, error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since.count());
    Attempt a;
    a.t.session.lc->write([&](SessionLoginConfig& lc) {
      lc.restarting = c.restarting;
      lc.restart_time_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(asked.time_since_epoch()).count();
    });
    a.options.clock.now = [&] { return asked + c.since; };
    a.run([](FramedStream& p, Session&) -> asio::awaitable<void> {
      p.close();
      co_return;
    });
    EXPECT_EQ(boxes(a.t), std::vector<std::string>{c.box});
  }
}

// A peer that describes itself out of bounds, in its login answer or later: the session ends
// with an error that says so, and the window never gets the description. A login answer that
// large is refused from its frame's header, before it is buffered.
TEST(IoLoop, APeerDescriptionOutOfBoundsEndsTheSessionWithAClearError) {
  const auto many_displays = [](std::size_t n) {
    return [n](vqz::PeerInfo& info) {
      vqz::DisplayInfo display;
      display.x = 1920;
      display.y = 1080;
      display.width = 1920;
      display.height = 1080;
      info.displays.assign(n, display);
    };
  };
  const vqz::Message later_displays = [&] {
    vqz::Message m;
    m.mut_peer_info() = accepted_login(many_displays(200'000)).login_response().peer_info();
    return m;
  }();
  const std::string later_size = std::to_string(testing::encoded(later_displays).size());
  struct Case {
    const char* name;
    std::vector<vqz::Message> sent;
    std::string box;
  };
  const std::vector<Case> cases = {
      {"200,000 displays in the login answer",
       {accepted_login(many_displays(200'000))},
       "The peer sent a message larger than 131072 bytes before the login"},
      {"a 100 MB host name in the login answer",
       {accepted_login([](vqz::PeerInfo& info) { info.hostname.assign(100u << 20, 'h'); })},
       "The peer sent a message larger than 131072 bytes before the login"},
      {"65 displays in a small login answer",
       {accepted_login(many_displays(65))},
       "The peer describes too many displays: 65 (at most 64)"},
      {"a host name of 5000 bytes",
       {accepted_login([](vqz::PeerInfo& info) { info.hostname.assign(5000, 'h'); })},
       "The peer's host name is too long: 5000 bytes (at most 4096)"},
      {"platform additions of 70,000 bytes",
       {accepted_login([](vqz::PeerInfo& info) {
         info.platform_additions = "{\"x\":\"" + std::string(70'000, 'a') + "\"}";
       })},
       "The peer's platform additions is too long: 70008 bytes (at most 65536)"},
      {"200,000 displays after the login",
       {accepted_login(), later_displays},
       "The peer sent a peer information of " + later_size + " bytes (at most 131072)"},
      {"65 displays after the login",
       {accepted_login(),
        [&] {
          vqz::Message m;
          m.mut_peer_info() = accepted_login(many_displays(65)).login_response().peer_info();
          return m;
        }()},
       "The peer describes too many displays: 65 (at most 64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a;
    a.run([&](FramedStream& peer, Session&) -> asio::awaitable<void> {
      for (const auto& m : c.sent) co_await testing::send_message(peer, m);
      while (co_await testing::next_message(peer)) {
      }
    });
    std::vector<std::string> errors;
    for (auto& box : boxes(a.t))
      if (box.starts_with("msgbox error")) errors.push_back(box);
    EXPECT_EQ(errors, std::vector<std::string>{"msgbox error|Connection Error|" + c.box + "|"});
    EXPECT_EQ(a.ended, std::vector<std::uint32_t>{3});
    // What the window was told of the displays is the one display of an accepted answer.
    for (const auto& update : a.t.ui->calls_of("updateDisplays")) EXPECT_LT(update.size(), 200u);
    for (const auto& update : a.t.ui->calls_of("updatePi")) EXPECT_LT(update.size(), 400u);
  }
}

// After the login a frame as large as a peer may send arrives, one byte more ends the session
// from the frame's header; a text the window would show ends it when it is longer than its bound.
TEST(IoLoop, AfterTheLoginFramesAndShownTextsAreBoundedWithAClearError) {
  // A screenshot answer whose frame holds exactly `size` bytes.
  const auto frame_of = [](std::size_t size) {
    vqz::Message m;
    m.mut_screenshot_response().msg = "shot";
    std::size_t data = size - 16;
    for (int round = 0; round < 4; ++round) {
      m.mut_screenshot_response().data = base::proto::Bytes(std::string(data, 's'));
      const std::size_t encoded = testing::encoded(m).size();
      if (encoded == size) break;
      data = data + size - encoded;
    }
    EXPECT_EQ(testing::encoded(m).size(), size);
    return m;
  };
  const auto chat = [](std::size_t n) {
    vqz::Message m;
    m.mut_misc().mut_chat_message().text.assign(n, 'c');
    return m;
  };
  const auto box_text = [](std::size_t n) {
    vqz::Message m;
    m.mut_message_box().msgtype = "info";
    m.mut_message_box().title = "Note";
    m.mut_message_box().text.assign(n, 't');
    return m;
  };
  const auto reason = [](std::size_t n) {
    vqz::Message m;
    m.mut_misc().set_close_reason(std::string(n, 'r'));
    return m;
  };
  // Failures the window shows in a message box as the peer words them.
  const auto elevation_error = [](std::size_t n) {
    vqz::Message m;
    m.mut_misc().set_elevation_response(std::string(n, 'e'));
    return m;
  };
  using Privacy = vqz::BackNotification_PrivacyModeState;
  const auto privacy_note = [](Privacy state, std::size_t details, std::size_t impl_key) {
    vqz::Message m;
    auto& note = m.mut_misc().mut_back_notification();
    note.set_privacy_mode_state(state);
    note.details.assign(details, 'd');
    note.impl_key.assign(impl_key, 'k');
    return m;
  };
  // The peer's words for a failed transfer; with a file number below 0 the window shows them in
  // a message box, for a job of this side or for any other id.
  const auto file_error = [](std::size_t n) {
    vqz::Message m;
    auto& error = m.mut_file_response().mut_error();
    error.id = 7;
    error.file_num = -1;
    error.error.assign(n, 'f');
    return m;
  };
  const auto shot_text = [](std::size_t n) {
    vqz::Message m;
    m.mut_screenshot_response().msg.assign(n, 'm');
    return m;
  };
  // The service id is kept in the peer's settings.
  const auto terminal_opened = [](std::size_t n) {
    vqz::Message m;
    auto& opened = m.mut_terminal_response().mut_opened();
    opened.success = true;
    opened.service_id.assign(n, 'i');
    return m;
  };
  struct Case {
    const char* name;
    vqz::Message sent;
    std::string error;  // empty: it arrives (the window is called) and the session goes on
    const char* shown = "";
  };
  const std::vector<Case> cases = {
      {"a frame of 64 MiB", frame_of(kPeerFrameAfterLogin), "", "screenshot"},
      {"a frame of 64 MiB and a byte", frame_of(kPeerFrameAfterLogin + 1),
       "The peer sent a message larger than 67108864 bytes"},
      {"a chat message of 16 MiB", chat(kMaxPeerChat), "", "newMessage"},
      {"a chat message of 16 MiB and a byte", chat(kMaxPeerChat + 1),
       "The peer's chat message is too long: 16777217 bytes (at most 16777216)"},
      {"a message box text of 1 MiB", box_text(1u << 20),
       "The peer's message box text is too long: 1048576 bytes (at most 65536)"},
      {"a close reason of 64 KiB and a byte", reason(kMaxPeerMessageText + 1),
       "The peer's close reason is too long: 65537 bytes (at most 65536)"},
      {"an elevation failure of 64 KiB", elevation_error(kMaxPeerMessageText), "", "cancel_msgbox"},
      {"an elevation failure of 1 MiB", elevation_error(1u << 20),
       "The peer's elevation failure is too long: 1048576 bytes (at most 65536)"},
      {"a privacy-mode failure of 1 MiB", privacy_note(Privacy::PrvOnFailed, 1u << 20, 0),
       "The peer's notification details is too long: 1048576 bytes (at most 65536)"},
      // The key is kept in the peer's settings.
      {"a privacy-mode implementation key of 1 MiB",
       privacy_note(Privacy::PrvOnSucceeded, 0, 1u << 20),
       "The peer's privacy-mode implementation is too long: 1048576 bytes (at most 4096)"},
      {"a file transfer error of 1 MiB", file_error(1u << 20),
       "The peer's file transfer error is too long: 1048576 bytes (at most 65536)"},
      {"a screenshot text of 1 MiB", shot_text(1u << 20),
       "The peer's screenshot text is too long: 1048576 bytes (at most 65536)"},
      {"a terminal service id of 1 MiB", terminal_opened(1u << 20),
       "The peer's terminal service id is too long: 1048576 bytes (at most 4096)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attempt a;
    a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
      co_await testing::send_message(peer, accepted_login());
      co_await testing::send_message(peer, c.sent);
      if (c.error.empty()) {
        for (int tries = 0; tries < 4000 && a.t.ui->calls_of(c.shown).empty(); ++tries)
          co_await sleep_ms(5);
      } else {
        // The session ends by itself; one that goes on is closed after 5 s of silence.
        while (co_await testing::next_message(peer)) {
        }
      }
      s.send_data(SessionData::Close{});
      while (co_await testing::next_message(peer)) {
      }
    });
    std::vector<std::string> errors;
    for (auto& box : boxes(a.t))
      if (box.starts_with("msgbox error")) errors.push_back(box);
    if (c.error.empty()) {
      EXPECT_EQ(a.t.ui->calls_of(c.shown).size(), 1u);
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{"msgbox error|Connection Error|" + c.error + "|"});
    }
    // No text out of bounds reached the window.
    for (const auto& call : a.t.ui->calls())
      EXPECT_LE(call.size(), kMaxPeerChat + 200) << call.substr(0, 80);
    EXPECT_EQ(a.ended, std::vector<std::uint32_t>{3});
  }
}

// Right behind the answer that lets the session in comes a frame larger than the bound before the
// login (a first picture): it arrives, although the reader ahead of the loop met its header
// before the loop had seen the answer.
TEST(IoLoop, AFrameLargerThanTheBoundRightBehindTheAcceptedLoginArrives) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Attempt a;
    vqz::Message shot;
    shot.mut_screenshot_response().data = base::proto::Bytes(std::string(1 << 20, 's'));
    shot.mut_screenshot_response().msg = "shot";
    a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
      co_await testing::send_message(peer, accepted_login());
      co_await testing::send_message(peer, shot);
      for (int tries = 0; tries < 2000 && a.t.ui->calls_of("screenshot").empty(); ++tries)
        co_await sleep_ms(5);
      s.send_data(SessionData::Close{});
      while (co_await testing::next_message(peer)) {
      }
    });
    EXPECT_EQ(a.t.ui->calls_of("screenshot"), std::vector<std::string>{"[\"shot\"]"});
    for (auto& box : boxes(a.t)) EXPECT_FALSE(box.starts_with("msgbox error")) << box;
  }
}

// Thousands of frames through a reader channel of four while the timer fires every millisecond
// and the window queues items: nothing is lost, cut or reordered; a frame as large as a peer may
// send arrives whole.
TEST(IoLoop, ManyFramesSmallChannelBusyTimer) {
  Attempt a;
  a.options.frame_channel_capacity = 4;
  a.options.timer_period_ms = 1;
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>();
  a.options.clock.now = [fake_now] { return *fake_now += std::chrono::milliseconds(700); };
  int progress = 0;
  auto files = std::make_shared<ScriptedFiles>();
  files->progress = [&](std::uint64_t elapsed) {
    EXPECT_GE(elapsed, 1000u);
    ++progress;
  };
  a.hooks.files = files;
  constexpr int kFrames = 3000;
  const std::string big(16 * 1024 * 1024, 'x');
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    co_await testing::send_message(peer, accepted_login());
    for (int i = 0; i < kFrames; ++i) {
      vqz::Message m;
      m.mut_misc().mut_chat_message().text = std::to_string(i);
      co_await testing::send_message(peer, m);
      if (i % 500 == 0) {
        vqz::Message out;
        out.mut_misc().set_full_speed_fps(static_cast<std::uint32_t>(i));
        s.send_message(out);
      }
    }
    vqz::Message large;
    large.mut_misc().mut_chat_message().text = big;
    co_await testing::send_message(peer, large);
    int fps_seen = 0;
    // Wait until the last chat reached the page, then close from the window.
    for (int tries = 0; tries < 2000 && a.t.ui->calls_of("newMessage").size() < kFrames + 1;
         ++tries)
      co_await sleep_ms(5);
    s.send_data(SessionData::Close{});
    while (auto m = co_await testing::next_message(peer))
      fps_seen += m->has_misc() && m->misc().has_full_speed_fps();
    EXPECT_EQ(fps_seen, kFrames / 500);
  });
  auto chats = a.t.ui->calls_of("newMessage");
  ASSERT_EQ(chats.size(), static_cast<std::size_t>(kFrames + 1));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(chats[i], "[\"" + std::to_string(i) + "\"]");
  EXPECT_EQ(chats.back().size(), big.size() + 4);
  EXPECT_GT(progress, 0);
  auto quality = a.t.ui->calls_of("updateQualityStatus");
  ASSERT_FALSE(quality.empty());
  EXPECT_TRUE(nlohmann::json::parse(quality.back())[0].get<std::string>().ends_with("kB/s"));
}

vqz::Message chat_of(std::string text) {
  vqz::Message m;
  m.mut_misc().mut_chat_message().text = std::move(text);
  return m;
}

// Greets the loop and waits until the greeting has reached the page (the loop runs), then
// queues `n` copies of `chat` on the window's side for the loop to send.
asio::awaitable<void> greet_then_queue(Attempt& a, FramedStream& peer, Session& s,
                                       const vqz::Message& chat, int n) {
  co_await testing::send_message(peer, accepted_login());
  co_await testing::send_message(peer, chat_of("hello"));
  for (int tries = 0; tries < 2000 && a.t.ui->calls_of("newMessage").empty(); ++tries)
    co_await sleep_ms(5);
  for (int i = 0; i < n; ++i) s.send_message(chat);
}

// Both ends send far more than the sockets hold, and the peer reads only once all of its own
// frames are out: the loop's reader reads on while the loop's sends wait, so both get through
// (a loop that stopped reading at its inbox's capacity left both ends waiting to send).
TEST(IoLoop, APeerThatReadsOnlyAfterItsOwnSendsStillGetsEverything) {
  Attempt a;
  a.options.frame_channel_capacity = 2;
  constexpr int kEach = 48;
  const std::string big(1 << 20, 'y');
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    peer.set_send_timeout(30'000);  // a send that waits longer fails instead of hanging
    const vqz::Message chat = chat_of(big);
    co_await greet_then_queue(a, peer, s, chat, kEach);
    int sent = 0;
    for (; sent < kEach; ++sent) {
      auto done = co_await testing::send_message(peer, chat);
      if (!done) {
        ADD_FAILURE() << "send " << sent << ": " << done.error().message();
        break;
      }
    }
    int received = 0;
    while (received < kEach) {
      auto m = co_await testing::next_message(peer, 30'000);
      if (!m) break;
      if (m->has_misc() && m->misc().has_chat_message()) ++received;
    }
    EXPECT_EQ(sent, kEach);
    EXPECT_EQ(received, kEach);
    s.send_data(SessionData::Close{});
    while (co_await testing::next_message(peer)) {
    }
  });
  EXPECT_EQ(a.t.ui->calls_of("newMessage").size(), static_cast<std::size_t>(kEach + 1));
}

// A peer that never reads cannot make the loop read without end while the loop's sends wait:
// past 64 MiB waiting the reader stops, and so, once the sockets are full, do the peer's sends.
TEST(IoLoop, APeerThatNeverReadsIsReadOnlySoFar) {
  Attempt a;
  a.options.frame_channel_capacity = 2;
  constexpr int kOffered = 160;
  const std::string big(1 << 20, 'z');
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    peer.set_send_timeout(3'000);
    const vqz::Message chat = chat_of(big);
    co_await greet_then_queue(a, peer, s, chat, 48);
    int sent = 0;
    while (sent < kOffered && co_await testing::send_message(peer, chat)) ++sent;
    ::testing::Test::RecordProperty("frames_sent", sent);
    // 64 MiB in the inbox and what the sockets and the stream's queues hold, not all of it.
    EXPECT_GE(sent, 64);
    EXPECT_LT(sent, kOffered);
    s.send_data(SessionData::Close{});
    while (co_await testing::next_message(peer)) {
    }
  });
}

// While the loop waits on something other than a send (a handler's own wait), the reader fills
// the inbox up to its frame count only as long as less than 64 MiB waits: large frames cannot
// make it hold the count times the largest frame.
TEST(IoLoop, LargeFramesFillTheInboxOnlyTo64MiB) {
  Attempt a;
  bool released = false;
  auto probes = std::make_shared<ScriptedProbes>();
  probes->delay = [&]() -> asio::awaitable<void> {
    while (!released) co_await sleep_ms(5);
  };
  a.hooks.probes = probes;
  constexpr int kOffered = 64;  // the inbox's frame count
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    peer.set_send_timeout(3'000);
    co_await testing::send_message(peer, accepted_login());
    vqz::Message probe;
    probe.mut_test_delay().time = 1;
    co_await testing::send_message(peer, probe);
    const vqz::Message chat = chat_of(std::string(8u << 20, 'b'));
    int sent = 0;
    while (sent < kOffered && co_await testing::send_message(peer, chat)) ++sent;
    ::testing::Test::RecordProperty("frames_sent", sent);
    // Eight frames in the inbox, one in the reader's hands, what the sockets hold: not 64.
    EXPECT_GE(sent, 8);
    EXPECT_LE(sent, 16);
    released = true;
    s.send_data(SessionData::Close{});
    while (co_await testing::next_message(peer)) {
    }
  });
}

// The loop sends sixteen frames in one turn (as the upload pump does with its blocks) to a peer
// that reads one of them for each frame of its own it has sent (a host sending a download beside
// our upload). What the reader takes in during those sends is handled before the loop sends
// again, so the inbox never reaches the read-on limit with both ends waiting in their sends.
TEST(IoLoop, BurstsOfSendsBesideAPeerThatSendsAsMuchAsItReadsNeverStallBothEnds) {
  Attempt a;
  a.options.timer_period_ms = 60'000;
  constexpr int kBursts = 24;
  constexpr int kBurst = 16;
  constexpr int kOurs = kBursts * kBurst;
  int blocks = 0;
  auto files = std::make_shared<ScriptedFiles>();
  files->response = [&](vqz::FileResponse response) -> asio::awaitable<bool> {
    blocks += response.has_block();
    co_return true;
  };
  a.hooks.files = files;
  auto items = std::make_shared<ScriptedItems>();
  a.hooks.items = items;
  items->handle = [&](SessionData data, FramedStream& stream) -> asio::awaitable<bool> {
    auto* m = std::get_if<SessionData::Message>(&data.item);
    if (!m) co_return !data.is<SessionData::Close>();
    const auto bytes = base::proto::message_write_to_bytes(m->message);
    for (int i = 0; i < kBurst; ++i)
      if (!co_await stream.send(bytes)) co_return false;
    co_return true;
  };
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    peer.set_send_timeout(20'000);  // a send that waits longer fails instead of hanging
    co_await greet_then_queue(a, peer, s, chat_of(std::string(256 * 1024, 'o')), kBursts);
    vqz::Message block;
    block.mut_file_response().mut_block().id = 1;
    block.mut_file_response().mut_block().data = base::proto::Bytes(std::string(256 * 1024, 'b'));
    int sent = 0;
    int received = 0;
    while (received < kOurs) {
      auto done = co_await testing::send_message(peer, block);
      if (!done) {
        ADD_FAILURE() << "block " << sent << ", " << received
                      << " of the loop's frames read: " << done.error().message();
        break;
      }
      ++sent;
      auto m = co_await testing::next_message(peer, 20'000);
      if (!m) {
        ADD_FAILURE() << "nothing from the loop after " << received << " of its frames";
        break;
      }
      if (m->has_misc() && m->misc().has_chat_message()) ++received;
    }
    EXPECT_EQ(received, kOurs);
    for (int tries = 0; tries < 4000 && blocks < sent; ++tries) co_await sleep_ms(5);
    EXPECT_EQ(blocks, sent);
    s.send_data(SessionData::Close{});
    while (co_await testing::next_message(peer)) {
    }
  });
}

// Encoded frames from the peer are decoded on the display's thread, handed on as images, and
// each decoded frame is acknowledged once.
TEST(IoLoop, DecodedFramesAreHandedOnAndAcknowledged) {
  test_support::TempHome home;
  Attempt a;
  std::mutex m;
  std::vector<std::pair<std::size_t, std::size_t>> images;
  auto sink = std::make_shared<ScriptedImages>();
  sink->image = [&](std::size_t display, const pixora::common::ImageRgb& rgb) {
    std::lock_guard lock(m);
    images.emplace_back(display, rgb.w);
  };
  a.hooks.images = sink;
  auto encoder = pixora::common::vpx_encoder_new(
      pixora::common::VpxEncoderConfig{320, 240, 1.0f, pixora::common::VpxCodecId::kVP9, 30}, false,
      1);
  ASSERT_TRUE(encoder);
  std::vector<vqz::VideoFrame> frames;
  for (int i = 0; frames.size() < 10 && i < 40; ++i) {
    auto pic = pixora::common::codec_test::moving_scene(320, 240, i);
    auto yuv = pixora::common::codec_test::to_layout(pic, (*encoder)->yuv_layout());
    auto f = (*encoder)->encode_to_video_frame(pixora::common::EncodeInput::from_yuv(yuv), i * 33);
    if (f) frames.push_back(*f);
  }
  ASSERT_EQ(frames.size(), 10u);
  int acks = 0;
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    for (auto& f : frames) {
      vqz::Message msg;
      msg.set_video_frame(f);
      co_await testing::send_message(peer, msg);
    }
    while (acks < 10) {
      auto got = co_await testing::next_message(peer, 5000);
      if (!got) break;
      acks += got->has_misc() && got->misc().has_video_received();
    }
    s.send_data(SessionData::Close{});
    while (co_await testing::next_message(peer)) {
    }
  });
  EXPECT_EQ(acks, 10);
  std::lock_guard lock(m);
  EXPECT_EQ(images.size(), 10u);
  for (auto& [display, w] : images) {
    EXPECT_EQ(display, 0u);
    EXPECT_EQ(w, 320u);
  }
  EXPECT_EQ(a.t.ui->calls_of("closeSuccess").size(), 1u);
}

}  // namespace
}  // namespace libquorvane::client

namespace libquorvane::client {
namespace {

// A peer that never stops sending does not starve the window: its close is served within the
// flood, and the loop ends.
TEST(IoLoop, WindowItemsAreServedDuringAFlood) {
  Attempt a;
  int sent = 0;
  a.run([&](FramedStream& peer, Session& s) -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&s]() -> asio::awaitable<void> {
          co_await sleep_ms(50);
          s.send_data(SessionData::Close{});
        },
        asio::detached);
    for (;;) {
      vqz::Message m;
      m.mut_misc().mut_chat_message().text = "x";
      if (!co_await testing::send_message(peer, m)) break;
      if (++sent > 2'000'000) break;  // the loop never let the window in
    }
  });
  EXPECT_LT(sent, 2'000'000);
  EXPECT_EQ(a.ended, std::vector<std::uint32_t>{3});
  EXPECT_TRUE(boxes(a.t).empty());
}

}  // namespace
}  // namespace libquorvane::client
