// A remote-desktop peer's display requests to the per-user server ("--server", a real process on
// Xorg's dummy driver, whose outputs have real modes): the login's peer information lists the
// current display's modes, asking for a display's record answers it
// with the display's size and modes, a resolution change sets the mode on the X server and the
// end of the session puts the first size back, and a cursor image asked for by id comes back
// from the server's cache. None of them is answered as a facility that is not built. On a
// Wayland desktop that captures nothing yet the login first asks the peer to choose the screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
using headless_e2e::kPassword;
using vqz_common::transport::FramedStream;

struct Outcome {
  bool logged_in = false;
  // The modes the login's peer information gave for the current display.
  std::vector<std::pair<int, int>> login_modes;
  std::optional<vqz::SwitchDisplay> record;
  std::optional<std::uint64_t> cursor_id;
  std::optional<vqz::CursorData> cursor_answer;
  bool mode_seen = false;
};

class DisplayRequestsTest : public headless_e2e::PasswordServerTest {
 protected:
  void SetUp() override {
    PasswordServerTest::SetUp();
    on_xorg_dummy_ = true;
  }

  // The mode DUMMY0 shows now ("1280x720"), from xrandr's listing.
  std::string current_mode() const {
    base::ProcessOptions options;
    options.env = xorg_->env();
    auto listed = base::run_process({"xrandr", "--current"}, options);
    if (!listed || !listed->success()) return "";
    const std::string& out = listed->out;
    const size_t at = out.find("DUMMY0 connected");
    if (at == std::string::npos) return "";
    const std::string line = out.substr(at, out.find('\n', at) - at);
    for (const char* mode : {"1920x1080+", "1280x720+"})
      if (line.find(mode) != std::string::npos) return std::string(mode, std::strlen(mode) - 1);
    return line;
  }

  // Logs in, asks for display 0's record, changes its resolution to 1280x720 and waits (through
  // `mode_is_small`) until the X server shows it, then asks for the cursor image it was sent
  // by id.
  static asio::awaitable<Outcome> session(test_rendezvous::TestPeer& peer, std::string id,
                                          std::function<bool()> mode_is_small) {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    FramedStream& stream = connection->stream;
    auto hash =
        co_await peer_exchange::receive_until(stream, [](const auto& m) { return m.has_hash(); });
    if (!hash) co_return o;
    auto login = test_rendezvous::login_message(
        {.id = id, .my_name = "e2e viewer", .session_id = 4713, .password = std::string(kPassword)},
        hash->hash());
    if (!co_await test_rendezvous::send_message(stream, login)) co_return o;
    bool asked_record = false, asked_mode = false, asked_cursor = false;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline && !o.cursor_answer) {
      auto m = co_await test_rendezvous::receive_message(stream, 3000);
      if (m && m->has_login_response() && m->login_response().has_peer_info()) {
        o.logged_in = true;
        const auto& info = m->login_response().peer_info();
        if (info.resolutions)
          for (const auto& r : info.resolutions->resolutions)
            o.login_modes.emplace_back(r.width, r.height);
      }
      if (m && m->has_test_delay() && !m->test_delay().from_client) {
        if (!co_await test_rendezvous::send_message(stream, *m)) break;
        continue;
      }
      if (m && m->has_video_frame()) {
        vqz::Message ack;
        ack.mut_misc().set_video_received(true);
        if (!co_await test_rendezvous::send_message(stream, ack)) break;
      }
      if (m && m->has_misc() && m->misc().has_switch_display())
        o.record = m->misc().switch_display();
      if (m && m->has_cursor_data()) {
        const auto& c = m->cursor_data();
        if (asked_cursor && o.cursor_id && c.id == *o.cursor_id)
          o.cursor_answer = c;
        else if (!o.cursor_id && !c.colors.empty())
          o.cursor_id = c.id;
      }
      if (!m && !m.error().message().empty() && !o.logged_in) break;
      if (!o.logged_in) continue;
      if (!asked_record) {
        asked_record = true;
        vqz::Message ask;
        vqz::MessageQuery query;
        query.switch_display = 0;
        ask.mut_misc().set_message_query(query);
        if (!co_await test_rendezvous::send_message(stream, ask)) break;
        continue;
      }
      if (o.record && !asked_mode) {
        asked_mode = true;
        vqz::Message change;
        vqz::DisplayResolution to;
        to.display = 0;
        vqz::Resolution small;
        small.width = 1280;
        small.height = 720;
        to.resolution = small;
        change.mut_misc().set_change_display_resolution(to);
        if (!co_await test_rendezvous::send_message(stream, change)) break;
        continue;
      }
      if (asked_mode && !o.mode_seen) o.mode_seen = mode_is_small();
      if (o.mode_seen && o.cursor_id && !asked_cursor) {
        asked_cursor = true;
        vqz::Message ask;
        ask.mut_misc().set_request_cursor_data(*o.cursor_id);
        if (!co_await test_rendezvous::send_message(stream, ask)) break;
      }
    }
    co_return o;
  }
};

TEST_F(DisplayRequestsTest, RecordResolutionAndCursorAreAnsweredAndTheSizeComesBack) {
  start_password_server();
  if (HasFatalFailure()) return;
  ASSERT_EQ(current_mode(), "1920x1080") << diagnostics();
  test_rendezvous::TestPeer peer(peer_settings());
  Outcome o = run(session(peer, id_, [this] { return current_mode() == "1280x720"; }));

  ASSERT_TRUE(o.logged_in) << diagnostics();
  EXPECT_THAT(o.login_modes, ::testing::IsSupersetOf({std::pair{1920, 1080}, std::pair{1280, 720}}))
      << "the login's peer information gave no modes of the current display";
  ASSERT_TRUE(o.record) << "no display record came\n" << diagnostics();
  EXPECT_EQ(o.record->display, 0);
  EXPECT_EQ(o.record->width, 1920);
  EXPECT_EQ(o.record->height, 1080);
  std::vector<std::pair<int, int>> modes;
  for (const auto& r : o.record->resolutions->resolutions) modes.emplace_back(r.width, r.height);
  EXPECT_THAT(modes, ::testing::IsSupersetOf({std::pair{1920, 1080}, std::pair{1280, 720}}));
  EXPECT_TRUE(o.mode_seen) << "the mode stayed " << current_mode() << "\n" << diagnostics();
  ASSERT_TRUE(o.cursor_id) << "no cursor image came\n" << diagnostics();
  ASSERT_TRUE(o.cursor_answer) << "the cursor image was not sent again\n" << diagnostics();
  EXPECT_FALSE(o.cursor_answer->colors.empty());

  // The session is over: the display has its first size again.
  bool restored = false;
  for (int i = 0; i < 100 && !restored; ++i) {
    restored = current_mode() == "1920x1080";
    if (!restored) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(restored) << "the mode stayed " << current_mode() << "\n" << diagnostics();
  const std::string logs = diagnostics();
  for (const char* facility : {"Screen capture is not built", "Input injection is not built"})
    EXPECT_EQ(logs.find(facility), std::string::npos) << facility;
}

// The same server told that its display server is Wayland (no portal answers on the test's bus):
// before the login's answer, whose display list fails, the peer is asked to choose the screen to
// share, as nothing is captured yet.
class WaylandLoginTest : public headless_e2e::PasswordServerTest {
 protected:
  struct Seen {
    std::optional<vqz::MessageBox> notice;
    std::optional<vqz::LoginResponse> answer;
  };

  static asio::awaitable<Seen> login(test_rendezvous::TestPeer& peer, std::string id) {
    Seen seen;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return seen;
    FramedStream& stream = connection->stream;
    auto hash =
        co_await peer_exchange::receive_until(stream, [](const auto& m) { return m.has_hash(); });
    if (!hash) co_return seen;
    auto message = test_rendezvous::login_message(
        {.id = id, .my_name = "e2e viewer", .session_id = 4714, .password = std::string(kPassword)},
        hash->hash());
    if (!co_await test_rendezvous::send_message(stream, message)) co_return seen;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline && !seen.answer) {
      auto m = co_await test_rendezvous::receive_message(stream, 3000);
      if (!m) {
        if (!m.error().message().empty()) break;
        continue;
      }
      if (m->has_message_box() && !seen.notice) seen.notice = m->message_box();
      if (m->has_login_response()) seen.answer = m->login_response();
    }
    co_return seen;
  }
};

TEST_F(WaylandLoginTest, TheScreenChoiceNoticeComesBeforeTheAnswer) {
  more_server_env_["QUORVANE_FORCED_DISPLAY_SERVER"] = "wayland";
  start_password_server();
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  Seen seen = run(login(peer, id_));

  ASSERT_TRUE(seen.answer) << "no login answer came\n" << diagnostics();
  ASSERT_TRUE(seen.notice) << "no screen-choice notice came before the answer\n" << diagnostics();
  EXPECT_EQ(seen.notice->msgtype, "nook-nocancel-hasclose");
  EXPECT_EQ(seen.notice->title, "Wayland");
  EXPECT_EQ(seen.notice->text, "Please Select the screen to be shared(Operate on the peer side).");
  EXPECT_EQ(seen.notice->link, "");
}

}  // namespace
