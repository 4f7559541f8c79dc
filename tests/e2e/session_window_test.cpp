// The session window end to end, one X display a side: the per-user server ("--server" on its
// Xvfb beside a stand-in connection manager) registered with the test ID server, and the program's
// session window ("--connect ID PASSWORD") on an Xvfb of its own with a HOME of its own, meeting
// through the test relay. What the server's X client drew is read back from the window's video
// rectangle; a click in the window reaches the server's display at the mapped point; closing the
// window ends the session with one close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "libs/base/process.h"
#include "tests/e2e/drawn_pattern.h"
#include "tests/e2e/headless_session.h"
#include "tests/support/dbus_session.h"
#include "tests/support/x_input_watcher.h"

namespace {

using namespace server_e2e;
using headless_e2e::kPassword;

constexpr int kPeerWidth = 1280, kPeerHeight = 800;

// A connection to a display of the test; closed when it goes.
struct XConnection {
  explicit XConnection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~XConnection() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
  xcb_connection_t* c;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The top-level window titled `title` and where it lies, if there is one.
std::optional<std::pair<xcb_window_t, Rect>> window_named(XConnection& x,
                                                          const std::string& title) {
  auto tree = xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root()), nullptr);
  if (!tree) return std::nullopt;
  std::optional<std::pair<xcb_window_t, Rect>> found;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto prop = xcb_get_property_reply(
        x.c, xcb_get_property(x.c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256),
        nullptr);
    if (!prop) continue;
    const std::string name(static_cast<const char*>(xcb_get_property_value(prop)),
                           xcb_get_property_value_length(prop));
    std::free(prop);
    if (name != title) continue;
    auto g = xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, children[i]), nullptr);
    if (!g) continue;
    found = {children[i], Rect{g->x, g->y, g->width, g->height}};
    std::free(g);
  }
  std::free(tree);
  return found;
}

xcb_atom_t atom(XConnection& x, const char* name) {
  auto reply =
      xcb_intern_atom_reply(x.c, xcb_intern_atom(x.c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// A window manager's close: WM_DELETE_WINDOW in a WM_PROTOCOLS client message.
void send_delete_window(XConnection& x, xcb_window_t w) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = w;
  event.type = atom(x, "WM_PROTOCOLS");
  event.data.data32[0] = atom(x, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x.c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(x.c);
}

class SessionWindowTest : public headless_e2e::PasswordServerTest {
 protected:
  // The server on its display with the pattern drawn; then the window's display and bus.
  void start(bool pattern = true) {
    start_password_server();
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : display_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    if (pattern) drawn_pattern::draw(display_->display());
    test_support::XvfbOptions screen;
    screen.width = 1920;
    screen.height = 1080;
    auto x = test_support::Xvfb::start(screen);
    ASSERT_TRUE(x) << x.error().message();
    window_display_ = std::move(*x);
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
  }

  // The session window for this server with `password`, on its own display and HOME.
  void open_window(std::string_view password) {
    const fs::path home = home_->root() / "window-home";
    const fs::path config = home / ".config" / "quorvaneinternal";
    fs::create_directories(config);
    ASSERT_TRUE(base::write_file_atomic(config / "QuorvaneInternal2.toml",
                                        "[options]\ncustom-rendezvous-server = '" +
                                            rendezvous_->address("rendezvous") + "'\nkey = '" +
                                            rendezvous_->key() + "'\n"));
    std::map<std::string, std::string> env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", home.string()},
        {"TMPDIR", "/tmp"},
        {"PATH", "/usr/bin:/bin"},
        {"PELVANTOR_TEST_RELAY_SERVER", rendezvous_->address("relay")}};
    env.merge(window_display_->env());
    env.merge(bus_->env());
    window_log_ = home;
    window_ = &start_program(kProgram, {"--connect", id_, std::string(password)}, env);
    ASSERT_TRUE(window_->started());
  }

  // The window titled with the peer's ID on the window's display.
  std::optional<std::pair<xcb_window_t, Rect>> wait_window(XConnection& x) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
      if (auto w = window_named(x, id_)) return w;
    return std::nullopt;
  }

  // The window display's screen as packed RGB.
  std::vector<std::uint8_t> screen_rgb() {
    const fs::path out = home_->root() / "screen.rgb";
    base::ProcessOptions options;
    options.env = window_display_->env();
    auto r = base::run_process({"import", "-display", window_display_->display(), "-window", "root",
                                "-depth", "8", "rgb:" + out.string()},
                               options);
    if (!r || r->exit_code != 0) return {};
    std::ifstream f(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  // Luma PSNR of the window's rectangle against the pattern scaled into it, leaving out a band
  // of 3 pixels along each block edge (where the scaling mixes two blocks).
  double window_psnr(const Rect& r) {
    const auto screen = screen_rgb();
    if (screen.size() != 1920u * 1080u * 3u || r.w <= 0 || r.h <= 0) return 0;
    const auto pattern = drawn_pattern::pattern_rgb(kPeerWidth, kPeerHeight);
    auto near_edge = [](int v, int size, int peer) {
      for (const auto& b : drawn_pattern::kPattern) {
        const int from = peer == kPeerWidth ? b.x : b.y;
        const int to = from + (peer == kPeerWidth ? b.w : b.h);
        for (int edge : {from, to}) {
          const int at = edge * size / peer;
          if (std::abs(v - at) <= 3) return true;
        }
      }
      return false;
    };
    std::vector<std::uint8_t> got, want;
    for (int y = 0; y < r.h; ++y) {
      if (near_edge(y, r.h, kPeerHeight)) continue;
      for (int x = 0; x < r.w; ++x) {
        if (near_edge(x, r.w, kPeerWidth)) continue;
        const int sx = r.x + x, sy = r.y + y;
        if (sx < 0 || sy < 0 || sx >= 1920 || sy >= 1080) continue;
        const std::uint8_t* g = &screen[(sy * 1920 + sx) * 3];
        const std::uint8_t* p =
            &pattern[((y * kPeerHeight / r.h) * kPeerWidth + x * kPeerWidth / r.w) * 3];
        got.insert(got.end(), g, g + 3);
        want.insert(want.end(), p, p + 3);
      }
    }
    return got.empty() ? 0 : drawn_pattern::luma_psnr(got, want);
  }

  std::string window_diagnostics() {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(window_log_, ec))
      if (e.is_regular_file() && e.path().extension() == ".log") text += read_text(e.path());
    return "window logs:\n" + text + "\n" + diagnostics();
  }

  std::unique_ptr<test_support::Xvfb> window_display_;
  std::unique_ptr<test_support::DbusSession> bus_;
  Program* window_ = nullptr;
  fs::path window_log_;
};

TEST_F(SessionWindowTest, ShowsWhatThePeerDrewAndClosingSendsOneClose) {
  start();
  if (HasFatalFailure()) return;
  open_window(kPassword);
  if (HasFatalFailure()) return;
  // This process's X connections from here on go to the window's display.
  ::setenv("XAUTHORITY", window_display_->env().at("XAUTHORITY").c_str(), 1);
  XConnection x(window_display_->display());
  ASSERT_TRUE(x.ok());
  auto w = wait_window(x);
  ASSERT_TRUE(w) << window_diagnostics();
  double psnr = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       psnr < 30 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(500ms))
    psnr = window_psnr(w->second);
  EXPECT_GE(psnr, 30.0) << window_diagnostics();
  std::cout << "luma PSNR of the window's video rectangle: " << psnr << " dB\n";

  send_delete_window(x, w->first);
  EXPECT_EQ(window_->wait_exit(30s), std::optional<int>(0)) << window_diagnostics();
  // The server hears the session's one close.
  EXPECT_TRUE(wait_log("receive close reason:", 10s)) << window_diagnostics();
  std::this_thread::sleep_for(1s);
  std::size_t closes = 0;
  const std::string text = logs();
  for (auto at = text.find("receive close reason:"); at != std::string::npos;
       at = text.find("receive close reason:", at + 1))
    ++closes;
  EXPECT_EQ(closes, 1u) << window_diagnostics();
}

TEST_F(SessionWindowTest, AClickInTheWindowReachesThePeerAtTheMappedPoint) {
  start(false);
  if (HasFatalFailure()) return;
  test_support::XInputWatcher watcher(display_->display());
  ASSERT_TRUE(watcher.ok());
  open_window(kPassword);
  if (HasFatalFailure()) return;
  // This process's X connections from here on go to the window's display.
  ::setenv("XAUTHORITY", window_display_->env().at("XAUTHORITY").c_str(), 1);
  XConnection x(window_display_->display());
  ASSERT_TRUE(x.ok());
  auto w = wait_window(x);
  ASSERT_TRUE(w) << window_diagnostics();
  const Rect r = w->second;
  const int wx = r.w / 4, wy = r.h / 2;
  const int want_x = wx * kPeerWidth / r.w, want_y = wy * kPeerHeight / r.h;
  base::ProcessOptions options;
  options.env = window_display_->env();
  // Until the peer's display size is known the page has no mapping (and the session may not
  // be logged in): click until a press arrives at the mapped point.
  std::optional<std::pair<int, int>> at;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    base::run_process(
        {"xdotool", "mousemove", std::to_string(r.x + wx), std::to_string(r.y + wy), "click", "1"},
        options);
    auto press = watcher.wait_for(
        [](const test_support::XInputEvent& e) {
          return e.type == XCB_BUTTON_PRESS && e.detail == 1;
        },
        1s);
    if (!press) continue;
    at = watcher.pointer();
    if (std::abs(at->first - want_x) <= 2 && std::abs(at->second - want_y) <= 2) break;
    // Somewhere else first, so that the next click is a move too.
    base::run_process({"xdotool", "mousemove", std::to_string(r.x + 5), std::to_string(r.y + 5)},
                      options);
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(at) << "no click reached the peer\n" << window_diagnostics();
  EXPECT_NEAR(at->first, want_x, 2) << window_diagnostics();
  EXPECT_NEAR(at->second, want_y, 2);
}

// A wrong password brings the window's password prompt; the right one typed into it logs in, and
// what the peer drew shows.
TEST_F(SessionWindowTest, AWrongPasswordBringsThePromptAndTheTypedOneLogsIn) {
  start();
  if (HasFatalFailure()) return;
  open_window("not-the-password");
  if (HasFatalFailure()) return;
  ::setenv("XAUTHORITY", window_display_->env().at("XAUTHORITY").c_str(), 1);
  XConnection x(window_display_->display());
  ASSERT_TRUE(x.ok());
  auto w = wait_window(x);
  ASSERT_TRUE(w) << window_diagnostics();
  base::ProcessOptions options;
  options.env = window_display_->env();
  double psnr = window_psnr(w->second);
  EXPECT_LT(psnr, 30.0) << "the pattern showed before any login";
  // The prompt takes the focus when it shows: type into it until the pattern arrives.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       psnr < 30 && std::chrono::steady_clock::now() < deadline;) {
    base::run_process({"xdotool", "windowfocus", "--sync", std::to_string(w->first), "type",
                       "--delay", "20", std::string(kPassword)},
                      options);
    base::run_process({"xdotool", "key", "Return"}, options);
    for (int i = 0; i < 6 && psnr < 30; ++i) {
      std::this_thread::sleep_for(500ms);
      psnr = window_psnr(w->second);
    }
  }
  EXPECT_GE(psnr, 30.0) << window_diagnostics();
}

}  // namespace
