// A remote-desktop peer that shows its pointer on the controlled desktop: the per-user server
// ("--server", a real process on Xvfb) starts the real overlay ("--whiteboard") for it, the arrow
// follows the peer's mouse events in the colour made from its ID and platform, labelled with its
// name (read back from the root's pixels), and the peer's No or its disconnect ends the overlay.
// On Wayland (a headless sway with our portal) the overlay needs Xwayland, which the server finds
// with `pgrep`: a scripted one here, naming the test's X display as Xwayland's; without it the
// peer gets a message box.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "libs/vqz_common/transport/framed_stream.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tests/e2e/wayland_desktop.h"
#include "tests/support/fake_commands.h"
#include "tests/support/x_desktop.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
using headless_e2e::kPassword;
using test_support::kDesktop;
using vqz_common::transport::FramedStream;

constexpr const char* kPeerId = "123456789";
constexpr const char* kPeerPlatform = "Linux";
constexpr const char* kPeerName = "Ann Example";

// The peer's colour as the controlled side makes it: h = h × 31 + b over the ID's and the
// platform's bytes, opaque, bit 15 clear.
std::uint32_t peer_colour(const std::string& text) {
  std::uint32_t h = 0;
  for (unsigned char b : text) h = h * 31 + b;
  return (h & 0xFF7FFF) | 0xFF000000;
}

template <class Check>
bool wait_until(Check check, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

vqz::Message mouse_move(int x, int y) {
  vqz::Message m;
  auto& event = m.mut_mouse_event();
  event.mask = 0;
  event.x = x;
  event.y = y;
  return m;
}

vqz::Message show_my_cursor(bool on) {
  vqz::Message m;
  m.mut_misc().mut_option().show_my_cursor =
      on ? vqz::OptionMessage_BoolOption::Yes : vqz::OptionMessage_BoolOption::No;
  return m;
}

class WhiteboardSessionTest : public headless_e2e::PasswordServerTest {
 protected:
  void start_server() {
    start_password_server();
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : display_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    desktop_.emplace();
  }

  // The overlay processes the server started (of this test's processes only: the machine runs
  // other tests' overlays), zombies left out.
  std::vector<pid_t> overlays() const {
    std::vector<pid_t> found;
    const auto table = process_table();
    for (const ProcessEntry& p : table) {
      if (p.state == 'Z') continue;
      const std::string cmdline = read_text("/proc/" + std::to_string(p.pid) + "/cmdline");
      if (cmdline.find(std::string("--whiteboard") + '\0') == std::string::npos) continue;
      // Ours when one of its ancestors is this test process.
      for (pid_t up = p.parent; up > 1;) {
        if (up == ::getpid()) {
          found.push_back(p.pid);
          break;
        }
        auto parent = std::find_if(table.begin(), table.end(),
                                   [up](const ProcessEntry& e) { return e.pid == up; });
        up = parent == table.end() ? 0 : parent->parent;
      }
    }
    return found;
  }

  // The arrow's tip at (x, y) shows: its inside in the peer's colour, a white label below right
  // of it with the name's dark glyphs in it.
  bool arrow_at(int x, int y) { return desktop_->pixel(x + 3, y + 15) == (colour_ & 0xFFFFFF); }
  void expect_label(int x, int y) {
    int white = 0, dark = 0;
    for (int py = y + 15; py < y + 50; ++py) {
      for (int px = x + 28; px < x + 130; ++px) {
        const std::uint32_t p = desktop_->pixel(px, py);
        white += p == 0xFFFFFF;
        dark += (p >> 16) < 0x60 && ((p >> 8) & 0xFF) < 0x60 && (p & 0xFF) < 0x60;
      }
    }
    EXPECT_GT(white, 100) << "at " << x << "," << y;
    EXPECT_GT(dark, 10) << "at " << x << "," << y;
  }

  // Connects and logs in showing its pointer; nothing (and a failure recorded) when either fails.
  asio::awaitable<std::optional<test_rendezvous::PeerConnection>> logged_in(
      test_rendezvous::TestPeer& peer) {
    auto connection = co_await peer.connect(id_);
    if (!connection) {
      ADD_FAILURE() << "no connection\n" << diagnostics();
      co_return std::nullopt;
    }
    FramedStream& stream = connection->stream;
    test_rendezvous::LoginOptions options{.id = id_,
                                          .my_id = kPeerId,
                                          .my_name = kPeerName,
                                          .my_platform = kPeerPlatform,
                                          .session_id = 4711,
                                          .password = std::string(kPassword),
                                          .show_my_cursor = true};
    auto answer = co_await peer_exchange::log_in_with(stream, options, 20000);
    if (!answer || !answer->has_peer_info()) {
      ADD_FAILURE() << "no login\n" << diagnostics();
      co_return std::nullopt;
    }
    co_return std::move(*connection);
  }

  // Logs in showing its pointer; moves it twice, then says No (`no`) or disconnects.
  asio::awaitable<void> session(test_rendezvous::TestPeer& peer, bool no) {
    auto connection = co_await logged_in(peer);
    if (!connection) co_return;
    FramedStream& stream = connection->stream;
    for (auto [x, y] : {std::pair{200, 150}, std::pair{700, 420}}) {
      if (!co_await peer_exchange::send(stream, mouse_move(x, y))) co_return;
      EXPECT_TRUE(wait_until([&] { return arrow_at(x, y); }))
          << std::hex << desktop_->pixel(x + 3, y + 15) << " at " << std::dec << x << "," << y
          << "\n"
          << diagnostics();
      expect_label(x, y);
    }
    // The arrow left its first place.
    EXPECT_EQ(desktop_->pixel(203, 165), kDesktop);
    EXPECT_EQ(overlays().size(), 1u);
    if (no) {
      if (!co_await peer_exchange::send(stream, show_my_cursor(false))) co_return;
      EXPECT_TRUE(wait_until([&] { return overlays().empty(); })) << diagnostics();
      EXPECT_EQ(desktop_->pixel(703, 435), kDesktop);
    }
    // Leaving closes the connection.
  }

  void expect_nothing_unbuilt() {
    const std::string logs = diagnostics();
    for (const char* facility :
         {"Cursor overlay is not built", "whiteboard overlay is not built",
          "the whiteboard overlay (--whiteboard) is not built", "Cursor highlight is not built"})
      EXPECT_EQ(logs.find(facility), std::string::npos) << facility;
  }

  std::optional<test_support::Desktop> desktop_;
  const std::uint32_t colour_ = peer_colour(std::string(kPeerId) + kPeerPlatform);
};

TEST_F(WhiteboardSessionTest, TheArrowFollowsThePeerAndItsNoEndsTheOverlay) {
  start_server();
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  run(session(peer, true));
  expect_nothing_unbuilt();
}

TEST_F(WhiteboardSessionTest, ThePeersDisconnectEndsTheOverlay) {
  start_server();
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  run(session(peer, false));
  EXPECT_TRUE(wait_until([&] { return overlays().empty(); })) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return desktop_->pixel(703, 435) == kDesktop; }));
  expect_nothing_unbuilt();
}

class WhiteboardWaylandTest : public WhiteboardSessionTest {
 protected:
  void SetUp() override {
    WhiteboardSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bool missing = false;
    const std::string failed = wayland_.start(kDesktopUser, 640, 360, missing);
    if (missing) GTEST_SKIP() << failed;
    ASSERT_EQ(failed, "");
    // Made inside the test's private /tmp, for the server's user to run; its calls are
    // recorded by that user.
    fakes_.emplace();
    const fs::path root = fakes_->bin_dir().parent_path();
    for (const fs::path& dir : {fakes_->bin_dir(), root}) ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(::chown((root / "calls").c_str(), kDesktopUser, kDesktopUser), 0);
  }

  void TearDown() override {
    WhiteboardSessionTest::TearDown();
    wayland_.stop();
    fakes_.reset();
  }

  // `xwayland`: pgrep lists an Xwayland serving the X display its caller was given (the test's
  // Xvfb), else none.
  void start_on_wayland(bool xwayland) {
    fakes_->add("pgrep", xwayland ? test_support::FakeBehaviour::runs(
                                        "printf '4242 /usr/bin/Xwayland %s -rootless\\n' "
                                        "\"$DISPLAY\"\n")
                                  : test_support::FakeBehaviour::answers("", 1));
    start_server();
  }

  std::vector<std::string> server_launcher() const override {
    auto launcher = WhiteboardSessionTest::server_launcher();
    std::vector<std::string> env{"/usr/bin/env"};
    for (auto& word : wayland_.server_env()) env.push_back(std::move(word));
    env.push_back("PATH=" + fakes_->bin_dir().string() +
                  ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    launcher.insert(launcher.begin(), env.begin(), env.end());
    return launcher;
  }

  // Logs in showing its pointer and gets the message box.
  asio::awaitable<void> refused_session(test_rendezvous::TestPeer& peer) {
    auto connection = co_await logged_in(peer);
    if (!connection) co_return;
    FramedStream& stream = connection->stream;
    auto box = co_await peer_exchange::receive_until(
        stream, [](const vqz::Message& m) { return m.has_message_box(); }, nullptr, 20000);
    if (!box) {
      ADD_FAILURE() << "no message box\n" << diagnostics();
      co_return;
    }
    EXPECT_EQ(box->message_box().msgtype, "nook-nocancel-hasclose");
    EXPECT_EQ(box->message_box().title, "Show my cursor");
    EXPECT_EQ(box->message_box().text,
              "This feature is not supported on native Wayland, please install XWayland or "
              "switch to X11.");
    EXPECT_TRUE(overlays().empty());
  }

  wayland_e2e::WaylandDesktop wayland_;
  std::optional<test_support::FakeCommands> fakes_;
};

TEST_F(WhiteboardWaylandTest, UnderXwaylandTheArrowFollowsThePeer) {
  start_on_wayland(true);
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  run(session(peer, true));
  EXPECT_FALSE(fakes_->calls("pgrep").empty());
  expect_nothing_unbuilt();
}

TEST_F(WhiteboardWaylandTest, NativeWaylandGivesThePeerTheMessageBox) {
  start_on_wayland(false);
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  run(refused_session(peer));
  EXPECT_FALSE(fakes_->calls("pgrep").empty());
  expect_nothing_unbuilt();
}

}  // namespace
