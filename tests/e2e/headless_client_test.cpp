// The controlling side as a real process (tools/headless-client) against the per-user server
// ("--server" on Xvfb beside a stand-in connection manager), both registered with the test ID
// server and meeting through its relay: the client reaches the server by ID, checks the identity
// the ID server vouched for, logs in with the password, decodes frames of what an X client drew
// and closes with an empty close reason; a wrong password brings the prompt first.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include "tests/e2e/headless_frames.h"
#include "tests/support/wait_until.h"

namespace {

using namespace server_e2e;
using nlohmann::json;

using headless_e2e::HeadlessProcess;
using headless_e2e::kHeadless;
using headless_e2e::kPassword;

using drawn_pattern::draw;
using drawn_pattern::kPattern;
using headless_e2e::fill_corner;

using headless_e2e::is_event;

class HeadlessClientTest : public headless_e2e::HeadlessFramesTest {
 protected:
  // The right password at the prompt: a frame comes, and the client closes the session and ends
  // with status 0.
  void log_in_and_close(headless_e2e::HeadlessProcess& c) {
    EXPECT_TRUE(c.send({{"type", "login"}, {"password", std::string(kPassword)}}));
    auto frame = c.wait_line([](const json& j) { return is_event(j, "frame"); }, 60s);
    ASSERT_TRUE(frame) << client_diagnostics(c);
    EXPECT_TRUE(c.send({{"type", "close"}}));
    EXPECT_TRUE(c.wait_line([](const json& j) { return is_event(j, "figures"); }, 20s))
        << client_diagnostics(c);
    EXPECT_EQ(c.exit_code(5s), 0);
  }
  // The server saw the session end with an empty close reason.
  bool empty_close_reason_seen() {
    return test_support::wait_until(
        [&] {
          std::istringstream text(logs());
          for (std::string line; std::getline(text, line);) {
            const auto at = line.find("receive close reason:");
            if (at == std::string::npos) continue;
            const std::string rest = line.substr(at + std::string("receive close reason:").size());
            if (rest.find_first_not_of(" \r") == std::string::npos) return true;
          }
          return false;
        },
        10s, 100ms);
  }

  // The server's log holds `text` within `limit`.
  bool wait_log(std::string_view text, std::chrono::milliseconds limit) {
    return test_support::wait_until([&] { return logs().find(text) != std::string::npos; }, limit,
                                    100ms);
  }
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

// The client's line that asks for the password again (a wrong one was given).
template <class Client>
auto wait_password_prompt(Client& c) {
  return c.wait_line(
      [](const json& j) {
        return (is_event(j, "msgbox") && j["type"] == "re-input-password") ||
               is_event(j, "login_prompt");
      },
      60s);
}

TEST_F(HeadlessClientTest, AWrongPasswordBringsThePromptAndTheRightOneThenLogsIn) {
  start();
  if (HasFatalFailure()) return;
  auto c = client("not-the-password");
  auto prompt = wait_password_prompt(*c);
  ASSERT_TRUE(prompt) << client_diagnostics(*c);
  const auto before = c->lines();
  EXPECT_TRUE(std::none_of(before.begin(), before.end(),
                           [](const json& j) { return is_event(j, "frame"); }));
  // The session waiting for the user holds its health-check link to the ID server, secured (the
  // client has no token).
  EXPECT_EQ(rendezvous_->wait_event("health-check ", 20s).value_or("none"),
            "health-check token=- secured=1")
      << client_diagnostics(*c);
  log_in_and_close(*c);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(empty_close_reason_seen()) << client_diagnostics(*c);
}

// A request on standard input with a member of another type than the request takes is refused
// with its error line and leaves the client reading on: the right login after them logs in.
TEST_F(HeadlessClientTest, MistypedRequestsAreRefusedAndTheClientReadsOn) {
  start();
  if (HasFatalFailure()) return;
  auto c = client("not-the-password");
  auto prompt = wait_password_prompt(*c);
  ASSERT_TRUE(prompt) << client_diagnostics(*c);
  const std::vector<json> mistyped = {
      {{"type", "login"}, {"password", 5}},
      {{"type", "login"}, {"password", std::string(kPassword)}, {"remember", "yes"}},
      {{"type", "record"}, {"start", "on"}},
      {{"type", "cancel_job"}, {"id", "1"}},
      {{"type", "resume_job"}, {"id", 1}, {"is_remote", 1}},
      {{"type", "send_files"}, {"id", 1}, {"path", 7}, {"to", "/tmp"}},
      {{"type", "set_write_override"}, {"id", 1}, {"file_num", 1LL << 40}},
      {{"type", "click"}, {"x", 1}, {"y", 1}, {"button", 1}},
  };
  std::size_t from = 0;
  for (const json& item : mistyped) {
    ASSERT_TRUE(c->send(item)) << item.dump();
    std::size_t at = 0;
    auto refused = c->wait_line(
        [&](const json& j) {
          return (is_event(j, "script-error") && j["line"] == item.dump()) ||
                 (is_event(j, "input-error") && j["type"] == item["type"]);
        },
        20s, from, &at);
    ASSERT_TRUE(refused) << item.dump() << "\n" << client_diagnostics(*c);
    from = at + 1;
  }
  log_in_and_close(*c);
  if (HasFatalFailure()) return;
}

// A password prompt with standard input closed can never be answered: the client fails at once,
// says why and exits non-zero, without a time limit of its own to end it: none at all, or one
// longer than the clock can count (which is no time-out either).
TEST_F(HeadlessClientTest, APromptWithNothingOnStandardInputFailsAtOnce) {
  start();
  if (HasFatalFailure()) return;
  for (const char* seconds : {"--seconds=0", "--seconds=99999999999"}) {
    SCOPED_TRACE(seconds);
    auto c = client("not-the-password", {seconds});
    c->close_input();
    auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 60s);
    ASSERT_TRUE(end) << client_diagnostics(*c);
    EXPECT_EQ(c->exit_code(5s), 1);
    auto error = c->wait_line([](const json& j) { return is_event(j, "error"); }, 0s);
    ASSERT_TRUE(error) << client_diagnostics(*c);
    EXPECT_EQ((*error)["text"], "the peer asks for a password and standard input is closed");
    EXPECT_FALSE(c->wait_line([](const json& j) { return is_event(j, "time-out"); }, 0s))
        << client_diagnostics(*c);
    EXPECT_EQ((*end)["frames_decoded"], 0);
  }
}

// An update log whose header does not reach its file (a full disk: /dev/full) would record
// nothing of the run: the client refuses to start rather than connect and log into the void.
TEST_F(HeadlessClientTest, AnUpdateLogThatCannotBeWrittenStopsTheClientBeforeItConnects) {
  start();
  if (HasFatalFailure()) return;
  auto c = client(kPassword, {"--updates=/dev/full"});
  EXPECT_EQ(c->exit_code(20s), 2) << client_diagnostics(*c);
  EXPECT_TRUE(c->lines().empty()) << client_diagnostics(*c);
  std::ifstream log(home_->root() / "client-log.txt");
  const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("cannot write /dev/full: No space left on device"), std::string::npos)
      << said;
}

// Rows that stop reaching the file while the session runs (the disk filled: here a file system of
// one page, mounted in a mount namespace of this test's own) are the run's failure: the client
// says so and exits non-zero instead of leaving a short file that passes for a shorter run.
TEST_F(HeadlessClientTest, RowsOfTheUpdateLogThatAreLostFailTheRun) {
  start();
  if (HasFatalFailure()) return;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  const fs::path small = home_->root() / "one-page";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4k"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  std::atomic<bool> drawing{true};
  std::thread painter([&] {
    for (int i = 0; drawing; ++i) {
      fill_corner(display_->display(), (i % 2) ? 0xffffff : 0x000000);
      std::this_thread::sleep_for(50ms);
    }
  });
  // About 60 bytes a row: the page is full long before the last frame.
  auto c =
      client(kPassword, {"--updates=" + (small / "rows.csv").string(), "--close-after-frames=150"});
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 120s);
  drawing = false;
  painter.join();
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 1);
  auto error = c->wait_line([](const json& j) { return is_event(j, "error"); }, 0s);
  ASSERT_TRUE(error) << client_diagnostics(*c);
  EXPECT_EQ((*error)["text"], "rows of the update log were lost: No space left on device");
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

// The account database may give the user a name that is not UTF-8 (here the client's own, in a
// copy of /etc/passwd bound over the real one in its mount namespace): the login carries it as
// text, each broken piece as U+FFFD, where raw bytes would have the host refuse the whole request.
TEST_F(HeadlessClientTest, AUserNameThatIsNotUtf8LogsInWithTheBrokenPieceReplaced) {
  SKIP_WITHOUT_NAMESPACES(test_support::kMountNamespace);
  start();
  if (HasFatalFailure()) return;
  const std::string uid_field = ":" + std::to_string(::geteuid()) + ":";
  std::istringstream entries(read_text("/etc/passwd"));
  std::string passwd;
  bool renamed = false;
  for (std::string line; std::getline(entries, line);) {
    const auto name_end = line.find(':');
    if (name_end != std::string::npos &&
        line.compare(line.find(':', name_end + 1), uid_field.size(), uid_field) == 0) {
      line.replace(0, name_end, "r\xf6ot");
      renamed = true;
    }
    passwd += line + "\n";
  }
  ASSERT_TRUE(renamed) << "no account of uid " << ::geteuid();
  const fs::path copy = home_->root() / "client-passwd";
  ASSERT_TRUE(base::write_file_atomic(copy, passwd));
  ::chmod(copy.c_str(), 0644);
  auto c =
      client(kPassword, {"--close-after-frames=1"},
             test_support::NamespaceSetup(test_support::kMountNamespace).bind(copy, "/etc/passwd"));
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 60s);
  ASSERT_TRUE(end) << client_diagnostics(*c);
  EXPECT_GE((*end)["frames_decoded"].get<int>(), 1) << client_diagnostics(*c);
  EXPECT_EQ(c->exit_code(5s), 0);
  // The host has the name as the text the client made of it.
  EXPECT_TRUE(cm_->wait_for([](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("r\uFFFDot") != std::string::npos;
    });
  })) << ::testing::PrintToString(cm_->records());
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
