// A remote-desktop peer that shows its pointer on the controlled desktop: the per-user server
// ("--server", a real process on Xvfb) starts the real overlay ("--whiteboard") for it, the arrow
// follows the peer's mouse events in the colour made from its ID and platform, labelled with its
// name (read back from the root's pixels), and the peer's No or its disconnect ends the overlay.
// On Wayland (a headless sway with our portal) the overlay needs Xwayland, which the server finds
// with `pgrep`: a scripted one here, naming the test's X display as Xwayland's; without it the
// peer gets a message box. A server run as root starts the overlay through sudo as the desktop
// user that loginctl names (both fakes here): the overlay runs as that user with the session's
// display, and a sudo that wants a password leaves the session without a pointer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "libs/vqz_common/transport/framed_stream.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tests/e2e/wayland_desktop.h"
#include "tests/support/fake_commands.h"
#include "tests/support/wait_until.h"
#include "tests/support/x_desktop.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
using headless_e2e::kPassword;
using test_support::kDesktop;
using test_support::wait_until;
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
  // `before_server` runs once the display is up, before the server starts.
  void start_server(const std::function<void()>& before_server = {}) {
    start_password_server({}, {}, before_server);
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

  static fs::path proc_file(pid_t pid, const char* name) {
    return fs::path("/proc") / std::to_string(pid) / name;
  }

  // The real, effective, saved and file-system user ids of `pid`, as its status lists them.
  static std::string uids_of(pid_t pid) {
    const std::string status = read_text(proc_file(pid, "status"));
    const auto at = status.find("\nUid:\t");
    if (at == std::string::npos) return {};
    std::string ids = status.substr(at + 6, status.find('\n', at + 1) - at - 6);
    std::replace(ids.begin(), ids.end(), '\t', ' ');
    return ids;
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
      EXPECT_TRUE(wait_until([&] { return arrow_at(x, y); }, 30s, 50ms))
          << std::hex << desktop_->pixel(x + 3, y + 15) << " at " << std::dec << x << "," << y
          << "\n"
          << diagnostics();
      expect_label(x, y);
    }
    // The arrow left its first place.
    EXPECT_EQ(desktop_->pixel(203, 165), kDesktop);
    const std::vector<pid_t> running = overlays();
    EXPECT_EQ(running.size(), 1u);
    // The overlay runs as the desktop user, however the server runs.
    for (pid_t overlay : running) EXPECT_EQ(uids_of(overlay), "65534 65534 65534 65534");
    if (!running.empty()) overlay_environ_ = read_text(proc_file(running.front(), "environ"));
    if (no) {
      if (!co_await peer_exchange::send(stream, show_my_cursor(false))) co_return;
      EXPECT_TRUE(wait_until([&] { return overlays().empty(); }, 30s, 50ms)) << diagnostics();
      EXPECT_EQ(desktop_->pixel(703, 435), kDesktop);
    }
    // Leaving closes the connection.
  }

  void expect_nothing_unbuilt() {
    const std::string logs = diagnostics();
    for (const char* facility :
         {"Cursor overlay is not built", "whiteboard overlay is not built",
          "the whiteboard overlay (--whiteboard) is not built", "Cursor highlight is not built",
          "Activity log is not built", "Host views is not built", "File view is not built",
          "Process runner is not built"})
      EXPECT_EQ(logs.find(facility), std::string::npos) << facility;
  }

  std::optional<test_support::Desktop> desktop_;
  const std::uint32_t colour_ = peer_colour(std::string(kPeerId) + kPeerPlatform);
  // The environment the overlay ran with (NUL-separated), taken by session().
  std::string overlay_environ_;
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
  EXPECT_TRUE(wait_until([&] { return overlays().empty(); }, 30s, 50ms)) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return desktop_->pixel(703, 435) == kDesktop; }, 30s, 50ms));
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

// How the fake sudo answers.
enum class Sudo {
  kKeepsEnvironment,   // "-E" keeps what it is given: the probe finds its variable
  kResetsEnvironment,  // every run starts from an empty environment: the "env" form
  kRefuses,            // no run without a password
};

// The server as root beside the desktop user (uid 65534), whose connection manager and desktop
// session run: the overlay starts through sudo as that user. loginctl is a fake bound over the
// system's within the test's mount namespace, naming a seat0 session of the user on the test's
// display; sudo is a fake first on the server's PATH that runs what it is given as the user
// through setpriv, or refuses.
class WhiteboardRootTest : public WhiteboardSessionTest {
 protected:
  void SetUp() override {
    WhiteboardSessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const passwd* account = ::getpwuid(kDesktopUser);
    ASSERT_NE(account, nullptr);
    user_name_ = account->pw_name;
    fakes_.emplace();
    const fs::path root = fakes_->bin_dir().parent_path();
    for (const fs::path& dir : {fakes_->bin_dir(), root}) ::chmod(dir.c_str(), 0755);
    // The overlay asks loginctl too, as the user: its calls are recorded in a file it may write.
    const fs::path calls = root / "calls" / "loginctl";
    ASSERT_TRUE(base::write_file_atomic(calls, ""));
    ::chmod((root / "calls").c_str(), 0755);
    ::chmod(calls.c_str(), 0666);
  }

  void TearDown() override {
    if (nologin_mounted_) ::umount2("/etc/passwd", MNT_DETACH);
    WhiteboardSessionTest::TearDown();
    for (auto it = loginctl_mounts_.rbegin(); it != loginctl_mounts_.rend(); ++it)
      ::umount2(it->c_str(), MNT_DETACH);
    fakes_.reset();
  }

  // The server runs as root in a process namespace of its own with a process of the user's
  // desktop session beside it, which holds the session's variables as such processes do: the
  // server takes the overlay's display from the user's processes in /proc, and those of other
  // tests on this machine stay out of its sight. Its launcher's end ends them both.
  std::vector<std::string> server_launcher() const override {
    const std::string id = std::to_string(kDesktopUser);
    return {"/usr/bin/unshare",
            "--pid",
            "--kill-child",
            "--mount-proc",
            "/bin/sh",
            "-c",
            kSetpriv.string() + " --reuid=" + id + " --regid=" + id +
                " --clear-groups sleep 600 & exec \"$0\" \"$@\""};
  }

  void start_root_server(Sudo sudo) {
    fakes_->add("sudo", sudo_behaviour(sudo));
    more_server_env_["PATH"] =
        fakes_->bin_dir().string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    // Only the desktop session's variables may reach the overlay, never the server's own.
    more_server_env_["E2E_SERVER_ONLY"] = "1";
    start_server([this] { fake_the_login_manager(); });
  }

  // Within the test's mount namespace the user's account loses its login shell again, as a login
  // screen's account has none.
  void take_the_users_login_shell() {
    std::string changed;
    bool found = false;
    std::istringstream lines(read_text("/etc/passwd"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
      if (fields.size() == 7 && fields[2] == std::to_string(kDesktopUser)) {
        line.erase(line.rfind(':') + 1);
        line += "/usr/sbin/nologin";
        found = true;
      }
      changed += line + "\n";
    }
    ASSERT_TRUE(found);
    const fs::path copy = fakes_->bin_dir().parent_path() / "passwd";
    ASSERT_TRUE(base::write_file_atomic(copy, changed));
    ::chmod(copy.c_str(), 0644);
    ASSERT_EQ(::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    nologin_mounted_ = true;
  }

  // loginctl's answers for one active seat0 session ("2") of the user on the test's display.
  void fake_the_login_manager() {
    const std::string script = R"(session=2
case "$1" in
  ''|list-sessions)
    printf 'SESSION   UID USER SEAT  TTY\n      %s 65534 %s seat0 tty2\n\n1 sessions listed.\n' \
      "$session" )" + user_name_ +
                               R"(
    exit 0 ;;
  show-session|show-seat) command=$1; shift ;;
  *) echo "Unknown command verb $1." >&2; exit 1 ;;
esac
value= want= names=
for word in "$@"; do
  if [ -n "$want" ]; then names="$names $word"; want=; continue; fi
  case "$word" in
    --value) value=1 ;;
    -p) want=1 ;;
    --property=*) names="$names ${word#--property=}" ;;
  esac
done
[ -n "$names" ] || names="Id Name User State Active Type Class Seat Display Remote LockedHint"
for name in $names; do
  case "$name" in
    Id|ActiveSession) v=$session ;;
    Name) v=)" + user_name_ + R"( ;;
    User) v=65534 ;;
    State) v=active ;;
    Active) v=yes ;;
    Type) v=x11 ;;
    Class) v=user ;;
    Seat) v=seat0 ;;
    Display) v=)" + display_->display() +
                               R"( ;;
    Remote|LockedHint) v=no ;;
    *) v= ;;
  esac
  if [ -n "$value" ]; then printf '%s\n' "$v"; else printf '%s=%s\n' "$name" "$v"; fi
done)";
    const fs::path fake = fakes_->add("loginctl", test_support::FakeBehaviour::runs(script));
    std::set<fs::path> system;
    for (const char* path : {"/bin/loginctl", "/usr/bin/loginctl"}) {
      std::error_code ec;
      if (fs::exists(path, ec)) system.insert(fs::canonical(path, ec));
    }
    // Without a system loginctl the program finds the fake on its PATH.
    for (const fs::path& path : system) {
      ASSERT_EQ(::mount(fake.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << path;
      loginctl_mounts_.push_back(path);
    }
  }

  // sudo as the tests need it: options and NAME=VALUE words in any order up to the command (or
  // "--"); "-u" runs the command as that user through setpriv, else as root; the environment is
  // kept with "-E" where the policy lets it, else reset.
  static test_support::FakeBehaviour sudo_behaviour(Sudo sudo) {
    if (sudo == Sudo::kRefuses)
      return test_support::FakeBehaviour::answers("", 1, "sudo: a password is required\n");
    const std::string keeps = sudo == Sudo::kKeepsEnvironment ? "1" : "0";
    return test_support::FakeBehaviour::runs("keeps=" + keeps + R"(
user=root preserve= assigns=
while [ $# -gt 0 ]; do
  case "$1" in
    -n) shift ;;
    -E) preserve=1; shift ;;
    -u) user=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "sudo: invalid option '$1'" >&2; exit 1 ;;
    *=*) assigns="$assigns '$(printf '%s' "$1" | sed "s/'/'\\''/g")'"; shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: sudo command" >&2; exit 1; }
base="-i PATH=/usr/bin:/bin"
[ "$preserve" = 1 ] && [ "$keeps" = 1 ] && base=
if [ "$user" = root ]; then
  eval "exec env $base HOME=/root USER=root LOGNAME=root $assigns \"\$@\""
fi
uid=$(id -u "$user" 2>/dev/null) || { echo "sudo: unknown user $user" >&2; exit 1; }
gid=$(id -g "$user")
home=$(getent passwd "$user" | cut -d: -f6)
eval "exec setpriv --reuid=$uid --regid=$gid --clear-groups env $base HOME='$home' \
  USER='$user' LOGNAME='$user' $assigns \"\$@\"")");
  }

  // The calls of sudo that started the overlay.
  std::vector<std::vector<std::string>> overlay_starts() const {
    auto calls = fakes_->calls("sudo");
    std::erase_if(calls,
                  [](const auto& args) { return args.empty() || args.back() != "--whiteboard"; });
    return calls;
  }

  // The value of `name` in the overlay's environment, none when it had none.
  std::optional<std::string> overlay_env(const std::string& name) const {
    const std::string entry = name + "=";
    for (std::size_t at = 0; at < overlay_environ_.size();) {
      const std::size_t end = std::min(overlay_environ_.find('\0', at), overlay_environ_.size());
      if (overlay_environ_.compare(at, entry.size(), entry) == 0)
        return overlay_environ_.substr(at + entry.size(), end - at - entry.size());
      at = end + 1;
    }
    return std::nullopt;
  }

  std::string user_name_;
  std::optional<test_support::FakeCommands> fakes_;
  std::vector<fs::path> loginctl_mounts_;
  bool nologin_mounted_ = false;
};

class WhiteboardRootSudoTest : public WhiteboardRootTest,
                               public ::testing::WithParamInterface<Sudo> {};

// Whichever form the probe chooses, the overlay runs as the desktop user with that session's
// display (and nothing of the server's own environment), the arrow follows the peer, and the
// peer's No ends the overlay.
TEST_P(WhiteboardRootSudoTest, TheOverlayRunsAsTheDesktopUserAndEndsOnNo) {
  start_root_server(GetParam());
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  run(session(peer, true));
  const std::string exe = fs::canonical(kProgram).string();
  const std::string runtime = "XDG_RUNTIME_DIR=/run/user/65534";
  const auto starts = overlay_starts();
  ASSERT_EQ(starts.size(), 1u) << diagnostics();
  const std::vector<std::string>& words = starts.front();
  if (GetParam() == Sudo::kKeepsEnvironment) {
    EXPECT_EQ(words,
              (std::vector<std::string>{"-E", runtime, "-u", user_name_, exe, "--whiteboard"}));
  } else {
    ASSERT_GE(words.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 5),
              (std::vector<std::string>{"-u", user_name_, "--", "env", runtime}));
    EXPECT_EQ(words[words.size() - 2], exe);
  }
  EXPECT_EQ(fakes_->calls("sudo").front(), (std::vector<std::string>{"-n", "-E", "env"}));
  EXPECT_EQ(overlay_env("DISPLAY"), display_->display());
  EXPECT_EQ(overlay_env("XDG_RUNTIME_DIR"), "/run/user/65534");
  EXPECT_EQ(overlay_env("E2E_SERVER_ONLY"), std::nullopt);
  EXPECT_FALSE(fakes_->calls("loginctl").empty());
  expect_nothing_unbuilt();
}

INSTANTIATE_TEST_SUITE_P(Forms, WhiteboardRootSudoTest,
                         ::testing::Values(Sudo::kKeepsEnvironment, Sudo::kResetsEnvironment),
                         [](const auto& info) {
                           return info.param == Sudo::kKeepsEnvironment ? "KeepsEnvironment"
                                                                        : "ResetsEnvironment";
                         });

TEST_F(WhiteboardRootTest, ThePeersDisconnectEndsTheOverlayStartedThroughSudo) {
  start_root_server(Sudo::kKeepsEnvironment);
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  run(session(peer, false));
  EXPECT_TRUE(wait_until([&] { return overlays().empty(); }, 30s, 50ms)) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return desktop_->pixel(703, 435) == kDesktop; }, 30s, 50ms));
  EXPECT_EQ(overlay_starts().size(), 1u);
}

// sudo wants a password: the start gives up after its connection attempts, nothing runs as the
// user, the peer's session goes on (its pointer is simply not shown) and hears nothing of it.
TEST_F(WhiteboardRootTest, ARefusedSudoStartsNoOverlayAndTheSessionGoesOn) {
  start_root_server(Sudo::kRefuses);
  if (HasFatalFailure()) return;
  // The client thread's record of the start that gave up.
  const std::string kGaveUp =
      "Error(\"Failed to connect to connection manager\"), libquorvane::whiteboard::client";
  test_rendezvous::TestPeer peer(peer_settings());
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in(peer);
    if (!connection) co_return;
    FramedStream& stream = connection->stream;
    bool box = false;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!logs().contains(kGaveUp) && std::chrono::steady_clock::now() < deadline) {
      if (!co_await peer_exchange::send(stream, mouse_move(300, 200))) co_return;
      box |= (co_await peer_exchange::receive_until(
                  stream, [](const vqz::Message& m) { return m.has_message_box(); }, nullptr, 500))
                 .has_value();
      EXPECT_TRUE(overlays().empty());
    }
    EXPECT_TRUE(logs().contains(kGaveUp)) << diagnostics();
    EXPECT_FALSE(box);
    // The session is still served.
    EXPECT_TRUE(co_await peer_exchange::send(stream, show_my_cursor(false)));
    EXPECT_TRUE(co_await peer_exchange::send(stream, mouse_move(320, 210)));
  }());
  EXPECT_EQ(overlay_starts().size(), 1u) << diagnostics();
  EXPECT_TRUE(servers_.back()->running());
  EXPECT_TRUE(overlays().empty());
}

// The desktop user's account has no login shell (a login screen's account): the start waits for
// one and starts nothing meanwhile; the peer's No ends the wait.
TEST_F(WhiteboardRootTest, NothingStartsForADesktopUserWithoutALoginShell) {
  take_the_users_login_shell();
  if (HasFatalFailure()) return;
  start_root_server(Sudo::kKeepsEnvironment);
  if (HasFatalFailure()) return;
  test_rendezvous::TestPeer peer(peer_settings());
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await logged_in(peer);
    if (!connection) co_return;
    FramedStream& stream = connection->stream;
    // Long enough for a start to have reached the overlay, and for the wait's re-checks.
    for (int i = 0; i < 10; ++i) {
      if (!co_await peer_exchange::send(stream, mouse_move(300 + i, 200))) co_return;
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(overlays().empty());
    EXPECT_TRUE(co_await peer_exchange::send(stream, show_my_cursor(false)));
    EXPECT_TRUE(wait_log("Error(\"no cursor left to show\"), libquorvane::whiteboard::client"))
        << diagnostics();
  }());
  EXPECT_TRUE(overlay_starts().empty()) << diagnostics();
  EXPECT_FALSE(logs().contains("Start whiteboard"));
}

}  // namespace
