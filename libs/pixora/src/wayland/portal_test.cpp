// ctest-label: integration
#include "libs/pixora/src/wayland/portal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "libs/base/process.h"
#include "libs/pixora/src/wayland/pipewire.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/dbus_session.h"
#include "tests/support/mock_portal.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait_until.h"

namespace pixora::wayland {
namespace {

using test_support::MockPortal;
using test_support::MockPortalScript;
using vqz_common::log::LogCapture;

class MemoryOptions : public LocalOptions {
 public:
  std::string get_local_option(const std::string& key) override {
    std::lock_guard lock(mutex);
    reads.push_back(key);
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  void set_local_option(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mutex);
    writes.push_back(key);
    if (value.empty()) {
      values.erase(key);
    } else {
      values[key] = value;
    }
  }
  void reset() {
    std::lock_guard lock(mutex);
    values.clear();
    reads.clear();
    writes.clear();
  }
  std::mutex mutex;
  std::map<std::string, std::string> values;
  std::vector<std::string> reads, writes;
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = test_support::DbusSession::start(test_support::DbusSession::Activation::kNone);
    ASSERT_TRUE(bus) << bus.error().message();
    bus_ = std::move(*bus);
  }

  void start_portal(MockPortalScript script = {}) {
    auto portal = MockPortal::start(bus_->address(), std::move(script));
    ASSERT_TRUE(portal) << portal.error().message();
    portal_ = std::move(*portal);
  }

  PortalEnv env(bool server_running) {
    PortalEnv e;
    e.options = &options_;
    e.server_running = [server_running] { return server_running; };
    e.bus_address = bus_->address();
    e.stream_positions_known = &positions_known_;
    return e;
  }

  std::unique_ptr<test_support::DbusSession> bus_;
  std::unique_ptr<MockPortal> portal_;
  MemoryOptions options_;
  // The portal session record's flag, as the record hands it to the requests.
  std::atomic<bool> positions_known_{false};
};

TEST_F(PortalTest, RemoteDesktopChainInOrderWithTokens) {
  start_portal();
  options_.values[kRemoteDesktopRestoreTokenOption] = "rd-token";
  auto session = portal_session_request(false, env(false));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(portal_->methods(),
            (std::vector<std::string>{"CreateSession", "SelectDevices", "SelectSources", "Start",
                                      "OpenPipeWireRemote"}));
  const auto calls = portal_->calls();
  const char* tokens[] = {"u1", "u2", "u3", "u4"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(calls[i].request_path.ends_with(std::string("/") + tokens[i]))
        << calls[i].request_path;
    EXPECT_NE(calls[i].options.find(std::string("'handle_token': <'") + tokens[i] + "'>"),
              std::string::npos)
        << calls[i].options;
  }
  EXPECT_NE(calls[0].options.find("'session_handle_token': <'u1'>"), std::string::npos);
  EXPECT_EQ(calls[0].interface, "org.freedesktop.portal.RemoteDesktop");
  EXPECT_NE(calls[1].options.find("'types': <uint32 7>"), std::string::npos);
  EXPECT_NE(calls[1].options.find("'restore_token': <'rd-token'>"), std::string::npos);
  EXPECT_NE(calls[1].options.find("'persist_mode': <uint32 2>"), std::string::npos);
  // SelectSources of a RemoteDesktop session carries neither restore nor cursor options.
  EXPECT_EQ(calls[2].options.find("persist_mode"), std::string::npos) << calls[2].options;
  EXPECT_EQ(calls[2].options.find("multiple"), std::string::npos);
  EXPECT_EQ(calls[3].interface, "org.freedesktop.portal.RemoteDesktop");

  ASSERT_EQ(session->streams.size(), 1u);
  EXPECT_EQ(session->streams[0], (PortalStream{42, 1, 0, 0, 1920, 1080}));
  EXPECT_TRUE(session->pipewire_fd.valid());
  EXPECT_TRUE(session->restore_supported);
  EXPECT_TRUE(session->session_handle.starts_with("/org/freedesktop/portal/desktop/session/"));
  EXPECT_EQ(options_.values[kRemoteDesktopRestoreTokenOption], "token-from-portal");
  // The request path is the connection's unique name with ':' dropped and '.' turned to '_'.
  const std::string unique = calls[0].sender.substr(1);
  std::string sender = unique;
  std::replace(sender.begin(), sender.end(), '.', '_');
  EXPECT_EQ(calls[0].request_path, "/org/freedesktop/portal/desktop/request/" + sender + "/u1");
}

TEST_F(PortalTest, ScreenCastRestoreOptionsByVersion) {
  struct Case {
    std::uint32_t version;
    std::string stored;
    bool persist;
    bool token_sent;
  };
  const Case cases[] = {
      {3, "sc-token", false, false}, {4, "sc-token", true, true}, {4, "", true, false}};
  for (const auto& c : cases) {
    MockPortalScript script;
    script.screen_cast_version = c.version;
    start_portal(script);
    options_.reset();
    if (!c.stored.empty()) options_.values[kRestoreTokenOption] = c.stored;
    auto session = portal_session_request(false, env(true));
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(portal_->methods(), (std::vector<std::string>{"CreateSession", "SelectSources",
                                                            "Start", "OpenPipeWireRemote"}));
    const auto select = portal_->calls()[1];
    EXPECT_EQ(select.options.find("persist_mode") != std::string::npos, c.persist)
        << c.version << " " << select.options;
    EXPECT_EQ(select.options.find("'restore_token': <'sc-token'>") != std::string::npos,
              c.token_sent);
    EXPECT_NE(select.options.find("'multiple': <true>"), std::string::npos);
    if (c.version == 3) {
      EXPECT_TRUE(options_.reads.empty());
      EXPECT_TRUE(options_.writes.empty());
    } else {
      EXPECT_EQ(options_.values[kRestoreTokenOption], "token-from-portal");
    }
    portal_.reset();
  }
}

TEST_F(PortalTest, TokenKeptOrRemovedWhenStartHasNone) {
  MockPortalScript script;
  script.start_results = "{'streams': <[(uint32 7, {'size': <(800, 600)>})]>}";
  start_portal(script);
  options_.values[kRestoreTokenOption] = "sc-token";
  options_.values[kRemoteDesktopRestoreTokenOption] = "rd-token";
  ASSERT_TRUE(portal_session_request(false, env(true)));
  EXPECT_EQ(options_.values[kRestoreTokenOption], "sc-token");
  ASSERT_TRUE(portal_session_request(false, env(false)));
  EXPECT_EQ(options_.values.count(kRemoteDesktopRestoreTokenOption), 0u);
}

TEST_F(PortalTest, CursorModes) {
  struct Case {
    std::optional<std::uint32_t> modes;
    bool capture_cursor;
    bool cursor_sent;
  };
  const Case cases[] = {
      {7, true, true}, {1, true, false}, {std::nullopt, true, false}, {7, false, false}};
  for (const auto& c : cases) {
    MockPortalScript script;
    script.cursor_modes = c.modes;
    start_portal(script);
    ASSERT_TRUE(portal_session_request(c.capture_cursor, env(true)));
    EXPECT_EQ(portal_->calls()[1].options.find("'cursor_mode': <uint32 2>") != std::string::npos,
              c.cursor_sent);
    const auto reads = portal_->property_reads();
    const bool read_modes =
        std::find(reads.begin(), reads.end(),
                  "org.freedesktop.portal.ScreenCast.AvailableCursorModes") != reads.end();
    EXPECT_EQ(read_modes, c.capture_cursor);
    portal_.reset();
  }
  MockPortalScript script;
  script.cursor_modes = 5;
  start_portal(script);
  EXPECT_EQ(portal_cursor_modes(env(true)), 5u);
}

TEST_F(PortalTest, ResponseCodesEndTheChainAtTheirStep) {
  struct Case {
    const char* method;
    std::uint32_t code;
    bool server;
    const char* error;
    std::size_t calls;
  };
  const Case cases[] = {
      {"SelectSources", 1, true, "wl-stage:select-sources:declined:", 2},
      {"Start", 2, true, "wl-stage:start:ended:", 3},
      {"Start", 7, false, "wl-stage:start:portal-error:7", 4},
      {"CreateSession", 1, false, "wl-stage:create-session:declined:", 1},
      {"SelectDevices", 2, false, "wl-stage:select-devices:ended:", 2},
  };
  for (const auto& c : cases) {
    MockPortalScript script;
    script.answers[c.method].code = c.code;
    start_portal(script);
    LogCapture::get().clear();
    auto session = portal_session_request(false, env(c.server));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
    EXPECT_EQ(portal_->calls().size(), c.calls) << c.method;
    if (c.code == 1) {
      EXPECT_EQ(
          LogCapture::count(LogCapture::get().take(), "DBus response: User cancelled interaction."),
          1u);
    }
    portal_.reset();
  }
}

TEST_F(PortalTest, StartResultsWithoutUsableStreams) {
  struct Case {
    std::string results;
    std::string error;
  };
  const Case cases[] = {
      // The token is stored before the streams are looked at.
      {"{'restore_token': <'new-token'>}", "wl-stage:start:no-source:"},
      {"{'streams': <'nope'>, 'restore_token': <'new-token'>}", "wl-stage:start:no-source:"},
      {"{'streams': <[(uint32 1, {'position': <(0, 0)>})]>, 'restore_token': <'new-token'>}",
       "wl-stage:start:no-source:"},
  };
  for (const auto& c : cases) {
    MockPortalScript script;
    script.start_results = c.results;
    start_portal(script);
    options_.reset();
    auto session = portal_session_request(false, env(true));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
    EXPECT_EQ(options_.values[kRestoreTokenOption], "new-token");
    EXPECT_EQ(portal_->methods().back(), "Start");
    portal_.reset();
  }
}

TEST_F(PortalTest, StreamsParsedEntryByEntry) {
  MockPortalScript script;
  script.start_results =
      "{'streams': <[(uint32 1, {'source_type': <uint32 1>}), "
      "(uint32 2, {'size': <(1280, 720)>}), "
      "(uint32 3, {'size': <(1, 2, 3)>, 'position': <(5,)>}), "
      "(uint32 4, {'size': <(640, 480)>, 'source_type': <'monitor'>})]>}";
  start_portal(script);
  auto session = portal_session_request(false, env(true));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->streams,
            (std::vector<PortalStream>{{2, 0, 0, 0, 1280, 720}, {3, 0, 0, 0, 0, 0}}));
  EXPECT_FALSE(positions_known_);

  portal_.reset();
  script.start_results =
      "{'streams': <[(uint32 9, {'size': <(1920, 1080)>, 'position': <(1920, -5)>})]>}";
  start_portal(script);
  session = portal_session_request(false, env(true));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->streams[0].x, 1920);
  EXPECT_EQ(session->streams[0].y, -5);
  EXPECT_TRUE(positions_known_);
}

TEST_F(PortalTest, MissingPortalAndMissingAnswers) {
  {
    // No portal on the bus: the first call fails with the bus's error, category "dbus".
    auto session = portal_session_request(false, env(true));
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().message().starts_with(
        "wl-stage:create-session:dbus:org.freedesktop.DBus.Error.ServiceUnknown"))
        << session.error().message();
  }
  {
    MockPortalScript script;
    script.remote_desktop = false;
    start_portal(script);
    auto session = portal_session_request(false, env(false));
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().message().starts_with(
        "wl-stage:create-session:unsupported:org.freedesktop.DBus.Error.UnknownMethod"))
        << session.error().message();
    portal_.reset();
  }
  {
    // CreateSession answered, SelectSources never: "no-response" at that step after the passes.
    MockPortalScript script;
    script.answers["SelectSources"].never = true;
    start_portal(script);
    auto e = env(true);
    e.max_passes = 15;
    const auto start = std::chrono::steady_clock::now();
    auto session = portal_session_request(false, e);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "wl-stage:select-sources:no-response:");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
    portal_.reset();
  }
  {
    // A malformed Response is ignored like no Response at all.
    MockPortalScript script;
    script.answers["Start"].malformed = true;
    start_portal(script);
    auto e = env(true);
    e.max_passes = 10;
    auto session = portal_session_request(false, e);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "wl-stage:start:no-response:");
    portal_.reset();
  }
  {
    MockPortalScript script;
    script.open_pipewire_remote_error = "org.freedesktop.DBus.Error.AccessDenied";
    start_portal(script);
    auto session = portal_session_request(false, env(true));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(),
              "wl-stage:open-pipewire-remote:dbus:org.freedesktop.DBus.Error.AccessDenied: "
              "refused by the script");
  }
}

TEST_F(PortalTest, DelayedAnswersStillComplete) {
  MockPortalScript script;
  script.answers["SelectSources"].delay = std::chrono::milliseconds(450);
  script.answers["Start"].delay = std::chrono::milliseconds(250);
  start_portal(script);
  auto session = portal_session_request(false, env(true));
  ASSERT_TRUE(session) << session.error().message();
}

TEST_F(PortalTest, ForgedResponsesAreIgnored) {
  // Before every real Response another connection sends a unicast Response to the same request
  // path: a "declined" that would end the chain, then one that would skip the steps.
  for (std::uint32_t forged : {1u, 0u}) {
    MockPortalScript script;
    script.forge_code = forged;
    script.answers["Start"].delay = std::chrono::milliseconds(100);
    start_portal(script);
    auto session = portal_session_request(false, env(false));
    // Whether GDBus drops them for the well-known sender or our owner check does, the chain
    // runs on the portal's own answers only.
    ASSERT_TRUE(session) << forged << ": " << session.error().message();
    EXPECT_EQ(portal_->methods().size(), 5u);
    EXPECT_EQ(session->streams.size(), 1u);
    portal_.reset();
  }
}

TEST_F(PortalTest, DroppedBusEndsTheWait) {
  MockPortalScript script;
  script.answers["Start"].never = true;
  start_portal(script);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bus_->stop();
  });
  auto session = portal_session_request(false, env(true));
  stopper.join();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "wl-stage:start:dbus:org.freedesktop.DBus.Error.Failed: Failed to read/write data, "
            "disconnected from D-Bus?");
  portal_.reset();
}

TEST_F(PortalTest, NoBusAddressStartsNothing) {
  // Neither the variable nor the runtime folder's socket: an error, never a launched bus.
  test_support::TempDir runtime;
  const char* old_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old_address ? old_address : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  PortalEnv e = env(true);
  e.bus_address.clear();
  auto session = portal_session_request(false, e);
  if (old_address) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(),
            "wl-stage:session-bus:dbus:No session bus: DBUS_SESSION_BUS_ADDRESS is not set and "
            "$XDG_RUNTIME_DIR/bus is missing");
}

TEST_F(PortalTest, NoBusAtAll) {
  PortalEnv e = env(true);
  e.bus_address = "unix:path=/nonexistent/bus";
  auto session = portal_session_request(false, e);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().message().starts_with("wl-stage:session-bus:dbus:"))
      << session.error().message();
}

TEST_F(PortalTest, RestoreTokensNeverReachTheLog) {
  start_portal();
  options_.values[kRestoreTokenOption] = "secret-stored-token";
  LogCapture::get().clear();
  ASSERT_TRUE(portal_session_request(false, env(true)));
  const std::string log = LogCapture::get().text();
  EXPECT_NE(log.find("Response from DBus"), std::string::npos);
  EXPECT_EQ(log.find("secret-stored-token"), std::string::npos);
  EXPECT_EQ(log.find("token-from-portal"), std::string::npos);
}

TEST_F(PortalTest, MockPortalAsAProgram) {
  const char* binary_dir = std::getenv("PELVANTOR_BINARY_DIR");
  if (!binary_dir) GTEST_SKIP() << "PELVANTOR_BINARY_DIR is not set";
  const auto program = std::filesystem::path(binary_dir) / "tests/support/mock-portal";
  test_support::TempDir dir;
  const auto script = dir.path() / "script.json";
  const auto log = dir.path() / "calls.jsonl";
  std::ofstream(script) << R"({"screen_cast_version": 3, "answers": {"Start": {"code": 2}}})";
  auto pid = base::spawn_process({program.string(), "--bus", bus_->address(), "--script",
                                  script.string(), "--log", log.string()});
  ASSERT_TRUE(pid) << pid.error().message();
  test_support::ChildProcess process(*pid);
  // The program opens its log once it owns the portal's name; a loaded machine may take seconds
  // to start it.
  ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(log); },
                                       std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << "the mock portal never started";
  options_.values[kRestoreTokenOption] = "kept";
  auto session = portal_session_request(false, env(true));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "wl-stage:start:ended:");
  process.stop();
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "{\"ready\":true}");
  EXPECT_NE(lines[2].find("\"method\":\"SelectSources\""), std::string::npos);
  // Version 3: no restore options.
  EXPECT_EQ(lines[2].find("persist_mode"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("\"method\":\"Start\""), std::string::npos);
}

TEST_F(PortalTest, ExhaustedDescriptorsGiveAnErrorNotAnAbort) {
  // No GDBus or GStreamer in this process yet: the child starts from a clean state.
  pid_t child = ::fork();
  if (child == 0) {
    if (!gstreamer_init()) ::_exit(4);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit limit{static_cast<rlim_t>(highest + 3), static_cast<rlim_t>(highest + 3)};
    for (int fd = 0; fd <= highest; ++fd) {
      if (::fcntl(fd, F_GETFD) < 0) ::dup2(0, fd);
    }
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    const std::string expected =
        "wl-stage:session-bus:dbus:no file descriptors left for a bus connection";
    auto session = portal_session_request(false, env(true));
    auto modes = portal_cursor_modes(env(true));
    // A screen stream's pipeline is refused the same way.
    auto pipeline = pipewire_pipeline_new(PipewireCapturable{}, {});
    const bool ok = !session && session.error().message() == expected && !modes && !pipeline &&
                    pipeline.error().message() == "no file descriptors left for a screen stream";
    if (!ok)
      ::dprintf(2, "answer: %s\n", session ? "a session" : session.error().message().c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PortalPathTest, RequestPathFromUniqueName) {
  EXPECT_EQ(portal_request_path(":1.42", "u1"), "/org/freedesktop/portal/desktop/request/1_42/u1");
  const auto bad = portal_request_path(":1.42-x", "u1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "org.freedesktop.DBus.Error.Failed: Failed to construct portal request path");
}

}  // namespace
}  // namespace pixora::wayland
