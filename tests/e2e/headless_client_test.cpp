// The controlling side as a real process (tools/headless-client) against the per-user server
// ("--server" on Xvfb beside a stand-in connection manager), both registered with the test ID
// server and meeting through its relay: the client reaches the server by ID, checks the identity
// the ID server vouched for, logs in with the password, decodes frames of what an X client drew
// and closes with an empty close reason; a wrong password brings the prompt first.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "tests/e2e/drawn_pattern.h"
#include "tests/e2e/headless_session.h"

namespace {

using namespace server_e2e;
using nlohmann::json;

using headless_e2e::HeadlessProcess;
using headless_e2e::kHeadless;
using headless_e2e::kPassword;

using drawn_pattern::draw;
using drawn_pattern::kPattern;
using drawn_pattern::luma_psnr;
using drawn_pattern::pattern_rgb;

// The square in the top left corner that a painter keeps changing.
constexpr std::size_t kCorner = 64;

void fill_corner(const std::string& display, std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  const std::uint32_t values[] = {rgb};
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND, values);
  const xcb_rectangle_t rect{0, 0, kCorner, kCorner};
  std::free(xcb_request_check(c, xcb_poly_fill_rectangle_checked(c, screen->root, gc, 1, &rect)));
  xcb_free_gc(c, gc);
  xcb_disconnect(c);
}

std::optional<std::vector<std::uint8_t>> read_png_rgb(const fs::path& path, std::size_t& w,
                                                      std::size_t& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return std::nullopt;
  w = image.width;
  h = image.height;
  return rgb;
}

using headless_e2e::is_event;

class HeadlessClientTest : public headless_e2e::HeadlessSessionTest {
 protected:
  void start() {
    start_password_server();
    if (HasFatalFailure()) return;
    for (const auto& [name, value] : display_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    draw(display_->display());
  }

  // The client with a HOME of its own (and no display: it never needs one).
  std::unique_ptr<HeadlessProcess> client(std::string_view password,
                                          std::vector<std::string> more = {}) {
    frames_ = home_->root() / "frames";
    auto env = client_env();
    auto args =
        client_args(password, {"--frames=" + frames_.string(), "--max-frames=3", "--seconds=60"});
    args.insert(args.end(), more.begin(), more.end());
    auto c = std::make_unique<HeadlessProcess>(args, env, home_->root() / "client-out.jsonl",
                                               home_->root() / "client-log.txt");
    EXPECT_TRUE(c->started());
    return c;
  }

  std::string client_diagnostics(HeadlessProcess& c) const {
    return "client:\n" + c.text() + "\n" + diagnostics();
  }

  // The frames the client saved match the drawing.
  void expect_frames_match(HeadlessProcess& c) {
    std::vector<fs::path> saved;
    for (const json& j : c.lines())
      if (is_event(j, "frame") && j.contains("path"))
        saved.emplace_back(j["path"].get<std::string>());
    ASSERT_FALSE(saved.empty()) << client_diagnostics(c);
    for (const fs::path& path : saved) {
      std::size_t w = 0, h = 0;
      auto rgb = read_png_rgb(path, w, h);
      ASSERT_TRUE(rgb) << path;
      ASSERT_EQ(w, 1280u);
      ASSERT_EQ(h, 800u);
      auto reference = pattern_rgb(w, h);
      for (std::size_t y = 0; y < kCorner; ++y)
        std::copy_n(rgb->begin() + y * w * 3, kCorner * 3, reference.begin() + y * w * 3);
      const double psnr = luma_psnr(*rgb, reference);
      EXPECT_GE(psnr, 30.0) << path;
    }
  }

  // The server saw the session end with an empty close reason.
  bool empty_close_reason_seen() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::istringstream text(logs());
      for (std::string line; std::getline(text, line);) {
        const auto at = line.find("receive close reason:");
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at + std::string("receive close reason:").size());
        if (rest.find_first_not_of(" \r") == std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The server's log holds `text` within `limit`.
  bool wait_log(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (logs().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  fs::path frames_;
};

TEST_F(HeadlessClientTest, ReachesTheServerByIdThroughTheRelayLogsInAndDecodesWhatWasDrawn) {
  start();
  if (HasFatalFailure()) return;
  // A corner square keeps changing, so that frames keep coming; it is left out of the match.
  std::atomic<bool> drawing{true};
  std::thread painter([&] {
    for (int i = 0; drawing; ++i) {
      fill_corner(display_->display(), (i % 2) ? 0xffffff : 0x000000);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto c = client(kPassword, {"--close-after-frames=3"});
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 60s);
  drawing = false;
  painter.join();
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 0);
  const auto lines = c->lines();
  // Connected through the relay, on a secured stream.
  bool secured_relay = false;
  for (const json& j : lines)
    if (is_event(j, "call") && j["name"] == "setConnectionType")
      secured_relay = j["args"][0] == true && j["args"][1] == false;
  EXPECT_TRUE(secured_relay) << client_diagnostics(*c);
  EXPECT_TRUE(rendezvous_->wait_event("relay-paired ", 1s)) << client_diagnostics(*c);
  for (const json& j : lines)
    EXPECT_FALSE(is_event(j, "msgbox") && j["type"] != "success") << j.dump();
  EXPECT_GE((*end)["frames_decoded"].get<int>(), 3);
  expect_frames_match(*c);
  EXPECT_TRUE(empty_close_reason_seen()) << client_diagnostics(*c);
  // What every session goes through is no warning: the viewer's join, the link to the
  // connection manager ending with the session, the manager joining the server's children.
  std::istringstream log(logs());
  for (std::string line; std::getline(log, line);) {
    if (line.find("] WARN [") == std::string::npos && line.find("] ERROR [") == std::string::npos)
      continue;
    for (const char* routine : {"ipc to connection manager exit: expected", "child process list",
                                "new subscriber", "service: SWITCH"})
      EXPECT_EQ(line.find(routine), std::string::npos) << line;
  }
}

TEST_F(HeadlessClientTest, AWrongPasswordBringsThePromptAndTheRightOneThenLogsIn) {
  start();
  if (HasFatalFailure()) return;
  auto c = client("not-the-password");
  auto prompt = c->wait_line(
      [](const json& j) {
        return (is_event(j, "msgbox") && j["type"] == "re-input-password") ||
               is_event(j, "login_prompt");
      },
      60s);
  ASSERT_TRUE(prompt) << client_diagnostics(*c);
  const auto before = c->lines();
  EXPECT_TRUE(std::none_of(before.begin(), before.end(),
                           [](const json& j) { return is_event(j, "frame"); }));
  // The session waiting for the user holds its health-check link to the ID server, secured (the
  // client has no token).
  EXPECT_EQ(rendezvous_->wait_event("health-check ", 20s).value_or("none"),
            "health-check token=- secured=1")
      << client_diagnostics(*c);
  EXPECT_TRUE(c->send({{"type", "login"}, {"password", std::string(kPassword)}}));
  auto frame = c->wait_line([](const json& j) { return is_event(j, "frame"); }, 60s);
  ASSERT_TRUE(frame) << client_diagnostics(*c);
  EXPECT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return is_event(j, "figures"); }, 20s))
      << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 0);
  EXPECT_TRUE(empty_close_reason_seen()) << client_diagnostics(*c);
}

// A password prompt with standard input closed can never be answered: the client fails at once,
// says why and exits non-zero, without a time limit of its own to end it.
TEST_F(HeadlessClientTest, APromptWithNothingOnStandardInputFailsAtOnce) {
  start();
  if (HasFatalFailure()) return;
  auto c = client("not-the-password", {"--seconds=0"});
  c->close_input();
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 60s);
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 1);
  auto error = c->wait_line([](const json& j) { return is_event(j, "error"); }, 0s);
  ASSERT_TRUE(error) << client_diagnostics(*c);
  EXPECT_EQ((*error)["text"], "the peer asks for a password and standard input is closed");
  EXPECT_EQ((*end)["frames_decoded"], 0);
}

// The image quality stored for the host goes with the login, and a new pick goes to the host at
// once: the host takes both as its session options.
TEST_F(HeadlessClientTest, TheStoredImageQualityGoesWithTheLoginAndAPickFollows) {
  start();
  if (HasFatalFailure()) return;
  auto c = client(kPassword, {"--image-quality=best"});
  auto frame = c->wait_line([](const json& j) { return is_event(j, "frame"); }, 60s);
  ASSERT_TRUE(frame) << client_diagnostics(*c);
  EXPECT_TRUE(wait_log("image_quality: Best", 10s)) << client_diagnostics(*c);
  EXPECT_TRUE(c->send({{"type", "image_quality"}, {"name", "low"}}));
  EXPECT_TRUE(wait_log("image_quality: Low", 10s)) << client_diagnostics(*c);
  EXPECT_TRUE(c->send({{"type", "close"}}));
  EXPECT_TRUE(c->wait_line([](const json& j) { return is_event(j, "figures"); }, 20s))
      << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 0);
}

// The ID server's answer carries no identity it vouches for under the host's ID: signed with
// another key, for another ID, unsigned, or none at all. The client refuses it before anything of
// its own crosses the stream (no login), and says why.
struct IdentityCase {
  const char* mode;
  const char* error;
};

void PrintTo(const IdentityCase& c, std::ostream* out) { *out << c.mode; }

class HeadlessClientIdentityTest : public HeadlessClientTest,
                                   public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(HeadlessClientIdentityTest, AnIdentityTheIdServerDidNotVouchForIsRefusedBeforeTheLogin) {
  rendezvous_args_ = {std::string("--identity=") + GetParam().mode};
  start();
  if (HasFatalFailure()) return;
  auto c = client(kPassword);
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 60s);
  ASSERT_TRUE(end) << client_diagnostics(*c);
  std::optional<json> refusal;
  for (const json& j : c->lines()) {
    EXPECT_FALSE(is_event(j, "frame"));
    EXPECT_FALSE(is_event(j, "call") && j["name"] == "setConnectionType") << j.dump();
    EXPECT_FALSE(is_event(j, "login_prompt")) << j.dump();
    if (is_event(j, "msgbox") && j["type"] == "error") refusal = j;
  }
  ASSERT_TRUE(refusal) << client_diagnostics(*c);
  EXPECT_EQ((*refusal)["title"], "Connection Error");
  EXPECT_EQ((*refusal)["text"], GetParam().error) << refusal->dump();
  // A failed connection is the client's failure: it says so and exits non-zero.
  EXPECT_EQ(c->exit_code(5s), 1);
  auto error = c->wait_line([](const json& j) { return is_event(j, "error"); }, 0s);
  ASSERT_TRUE(error) << client_diagnostics(*c);
  EXPECT_EQ((*error)["text"], "Connection Error: " + std::string(GetParam().error));
  // Nothing went from the client to the host through the relay (the host's signed identity may
  // have gone the other way).
  auto closed = rendezvous_->wait_event("relay-closed ", 10s);
  ASSERT_TRUE(closed) << client_diagnostics(*c);
  std::istringstream fields(*closed);
  std::string uuid;
  std::uint64_t first = 0, second = 0;
  fields >> uuid >> uuid >> first >> second;
  EXPECT_TRUE(first == 0 || second == 0) << *closed;
  EXPECT_EQ((*end)["frames_decoded"], 0);
  // A refused connection starts no health-check link.
  EXPECT_EQ(rendezvous_->count_events("health-check "), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Identities, HeadlessClientIdentityTest,
    ::testing::Values(
        IdentityCase{"wrong-key", "Handshake failed: invalid public key from rendezvous server"},
        IdentityCase{"other-id", "Handshake failed: invalid public key from rendezvous server"},
        IdentityCase{"unsigned", "Handshake failed: invalid public key from rendezvous server"},
        IdentityCase{"none", "Handshake failed: no signed identity from rendezvous server"}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) {
      std::string name = info.param.mode;
      std::erase(name, '-');
      return name;
    });

}  // namespace
