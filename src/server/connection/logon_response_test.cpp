#include "src/server/connection/logon_response.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/clock.h"
#include "libs/vqz_common/runtime/block_on.h"
#include "libs/vqz_common/webrtc/fake_webrtc_peer.h"
#include "libs/vqz_common/webrtc/fragments.h"
#include "libs/vqz_common/webrtc/webrtc_events.h"
#include "libs/vqz_common/webrtc/webrtc_io_runtime.h"
#include "libs/vqz_common/webrtc/webrtc_transport.h"
#include "src/server/connection/audit.h"
#include "src/server/connection/authed_conn.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/login_path.h"
#include "src/server/connection/password_check.h"
#include "src/server/connection/peer_info.h"
#include "src/server/connection/recent_sessions.h"
#include "src/server/connection/trusted_device_check.h"
#include "src/server/interfaces/fake_logon_host.h"
#include "src/server/interfaces/session_teardown.h"
#include "src/server/login_failure_check/login_failure_check.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
namespace lfc = login_failure_check;

// Takes the peer's login request into the record (the login checks are not the subject here)
// and runs the logon; every other message is kept.
class LogonHandlers final : public ConnectionHandlers {
 public:
  std::function<void(Connection&)> before_logon;
  std::atomic<int> logons{0};
  std::vector<vqz::Message> others;
  Connection* conn = nullptr;

  asio::awaitable<bool> dispatch_message(Connection& c, vqz::Message message) override {
    conn = &c;
    if (!message.has_login_response() && message.has_login_request()) {
      const auto& request = message.login_request();
      c.login_request = request;
      c.is_file_transfer = request.has_file_transfer();
      c.is_view_camera = request.has_view_camera();
      c.is_terminal = request.has_terminal();
      if (request.option.has_value()) c.login.login_option = request.option.get();
      if (before_logon) before_logon(c);
      ++logons;
      co_return co_await send_logon_response(c);
    }
    others.push_back(std::move(message));
    co_return true;
  }
  asio::awaitable<bool> send_logon_response(Connection& c) override {
    co_return co_await connection::send_logon_response(c);
  }
};

vqz::Message login_message(std::function<void(vqz::LoginRequest&)> tweak = {}) {
  vqz::Message message;
  auto& request = message.mut_login_request();
  request.my_id = "123456789";
  request.my_name = "bob";
  request.my_platform = "Linux";
  request.version = "1.4.0";
  request.session_id = 77;
  if (tweak) tweak(request);
  return message;
}

interfaces::DisplayEntry display(std::string name, std::int32_t x, bool primary) {
  interfaces::DisplayEntry entry;
  entry.info.name = std::move(name);
  entry.info.x = x;
  entry.info.width = 1920;
  entry.info.height = 1080;
  entry.info.online = true;
  entry.primary = primary;
  return entry;
}

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> notified;
  // The connection's in-flight flag each notice carried.
  std::vector<std::shared_ptr<std::atomic<bool>>> notice_flags;
  std::vector<std::string> connects;
  std::vector<std::string> options;
  std::vector<std::string> starts;
};

class LogonTest : public ::testing::Test {
 protected:
  LogonTest() : host(std::make_shared<interfaces::FakeLogonHost>()), policy(clock) {
    harness.custom_handlers = handlers;
    harness.logon = std::make_shared<const LogonEnvironment>(make_env());
  }

  LogonEnvironment make_env() {
    LogonEnvironment e = standard_logon_environment(
        host, std::make_shared<interfaces::ProgramSessionTeardown>(), policy);
    e.trusted_devices_enabled = [] { return true; };
    e.notify_2fa_code = [this](const asio::any_io_executor&, const std::string& record,
                               std::string ip, std::shared_ptr<std::atomic<bool>> in_flight) {
      std::lock_guard lock(recorded.mutex);
      recorded.notified.push_back(record + "@" + ip);
      recorded.notice_flags.push_back(std::move(in_flight));
    };
    e.connect_forward_target =
        [this](std::string address,
               std::chrono::milliseconds) -> asio::awaitable<base::Result<FramedStream>> {
      {
        std::lock_guard lock(recorded.mutex);
        recorded.connects.push_back(address);
      }
      co_return std::unexpected(base::Error("Connection refused"));
    };
    e.update_options = [this](Connection&, vqz::OptionMessage options) -> asio::awaitable<void> {
      std::lock_guard lock(recorded.mutex);
      recorded.options.push_back(std::to_string(options.custom_image_quality) + "/" +
                                 std::to_string(static_cast<int>(options.disable_audio)) + "/" +
                                 std::to_string(static_cast<int>(options.enable_file_transfer)));
      co_return;
    };
    e.start_services = [this](Connection& c, bool sub) -> asio::awaitable<void> {
      std::lock_guard lock(recorded.mutex);
      recorded.starts.push_back(std::to_string(authorized_type_of(c)) + (sub ? " sub" : ""));
      co_return;
    };
    return e;
  }

  // The login's options and the session by kind come after the answer is sent: waits until the
  // session's services were started.
  bool session_started() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(recorded.mutex);
        if (!recorded.starts.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Called from `before_logon`: the connection's audit reports go to `audits`.
  void capture_audits(Connection& c) {
    auto channel = vqz_common::runtime::make_unbounded_channel<AuditItem>(c.executor);
    c.audit.queue = std::move(channel.sender);
    c.audit.conn_audit_url = "http://127.0.0.1:9/api/audit/conn";
    audits.emplace(std::move(channel.receiver));
  }
  // The logon's own report among the captured ones.
  std::optional<nlohmann::json> logon_report() {
    std::optional<nlohmann::json> found;
    harness.on_strand([&] {
      while (auto item = audits->try_receive()) {
        if (item->report.contains("peer")) found = item->report;
      }
    });
    return found;
  }

  // A forward to "RDP" with port 0, which nothing answers: the refusal names RDP.
  void expect_rdp_named_in_the_refusal() {
    harness.start();
    auto answer = harness.log_in(login_message([](vqz::LoginRequest& r) {
      r.mut_port_forward().host = "RDP";
      r.mut_port_forward().port = 0;
    }));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(),
              "Failed to access remote RDP. Please make sure it is reachable/open.");
    EXPECT_TRUE(harness.wait_done());
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.connects, std::vector<std::string>{"localhost:3389"});
  }

  std::shared_ptr<interfaces::FakeLogonHost> host;
  base::FakeClock clock;
  lfc::LoginFailurePolicy policy;
  Recorded recorded;
  std::shared_ptr<LogonHandlers> handlers = std::make_shared<LogonHandlers>();
  testing::ConnectionHarness harness;
  // Filled by `capture_audits`; gone before the connection's runtime.
  std::optional<AuditQueueReceiver> audits;
};

TEST_F(LogonTest, RemoteDesktopAnswersTheExactPeerInfoOnce) {
  host->displays = std::vector<interfaces::DisplayEntry>{display("DP-1", 0, false),
                                                         display("HDMI-1", 1920, true)};
  vqz::Resolution r;
  r.width = 1280;
  r.height = 720;
  host->display_resolutions = std::vector<vqz::Resolution>{r};
  host->encoding.h264 = true;
  harness.set_option("allow-remove-wallpaper", "Y");
  harness.start();
  auto response = harness.log_in(login_message());
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->has_peer_info()) << response->error();

  vqz::PeerInfo expected;
  expected.username = "alice";
  expected.hostname = "desk-01";
  expected.platform = "Linux";
  expected.version = "1.5.1";
  expected.platform_additions =
      R"({"process_run":1,"quit_host":1,"support_view_camera":true,"ui_automation":2})";
  expected.features.mut().privacy_mode = true;
  expected.features.mut().terminal = true;
  expected.encoding.mut().h264 = true;
  expected.displays = {display("DP-1", 0, false).info, display("HDMI-1", 1920, true).info};
  expected.current_display = 1;
  expected.resolutions.mut().resolutions = {r};
  EXPECT_EQ(response->peer_info(), expected);
  EXPECT_FALSE(response->enable_trusted_devices);

  // No second answer follows.
  EXPECT_FALSE(
      harness.receive_until([](const vqz::Message& m) { return m.has_login_response(); }, 300));
  harness.on_strand([&] {
    auto& c = *handlers->conn;
    EXPECT_TRUE(c.authorized);
    EXPECT_EQ(c.authorized_type, raii::kTypeRemoteDesktop);
    ASSERT_TRUE(c.authed_guard);
    EXPECT_TRUE(c.authed_guard->active());
    EXPECT_EQ(c.current_display, 1);
  });
  auto calls = host->calls();
  auto has = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(has("quality " + std::to_string(harness.id()) + " abr"));
  EXPECT_TRUE(has("NewOnlyVP9 " + std::to_string(harness.id())));
  EXPECT_TRUE(has("resolutions HDMI-1"));
  EXPECT_TRUE(has("wallpaper"));
  const auto setup = std::find(calls.begin(), calls.end(), "capture_session_setup");
  EXPECT_LT(setup, std::find(calls.begin(), calls.end(), "display_list"));
  ASSERT_TRUE(session_started());
  std::lock_guard lock(recorded.mutex);
  EXPECT_EQ(recorded.starts, std::vector<std::string>{"0 sub"});
}

// The account database and the host name may hold bytes that are not UTF-8; a text field of
// the answer must be UTF-8 or the peer's decoder refuses the whole message.
TEST_F(LogonTest, NamesThatAreNotUtf8ReachThePeerAsText) {
  host->username = "al\xffice";
  host->hostname = std::string("Desk\xe2\x82-01");
  host->displays = std::vector<interfaces::DisplayEntry>{display("DP-1", 0, true)};
  harness.start();
  auto response = harness.log_in(login_message());
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->has_peer_info()) << response->error();
  EXPECT_EQ(response->peer_info().username, "al\uFFFDice");
  EXPECT_EQ(response->peer_info().hostname, "desk\uFFFD-01");
}

TEST_F(LogonTest, AuthorisedRecordAuditAndTheWaylandNoticeBeforeTheAnswer) {
  host->server = "wayland";
  host->displays = std::vector<interfaces::DisplayEntry>{display("0", 0, false)};
  vqz::MessageBox notice;
  notice.msgtype = "nook-nocancel-hasclose";
  notice.title = "Wayland";
  host->notice = notice;
  handlers->before_logon = [&](Connection& c) {
    capture_audits(c);
    c.primary_auth = 2;
  };
  harness.start();
  auto response = harness.log_in(login_message([](vqz::LoginRequest& r) {
    r.my_platform = "Windows";
    r.version = "1.3.9";
  }));
  ASSERT_TRUE(response && response->has_peer_info()) << (response ? response->error() : "");
  ASSERT_FALSE(harness.skipped.empty());
  bool notice_seen = false;
  for (const auto& m : harness.skipped) notice_seen |= m.has_message_box();
  EXPECT_TRUE(notice_seen);

  {
    auto locked = harness.registries->authed_conns.lock();
    auto found = std::find_if(locked.conns.begin(), locked.conns.end(),
                              [&](const raii::AuthedConn& r) { return r.conn_id == harness.id(); });
    ASSERT_NE(found, locked.conns.end());
    EXPECT_EQ(found->peer_id, "123456789");
    EXPECT_EQ(found->name, "bob");
    EXPECT_EQ(found->session_id, 77u);
    EXPECT_TRUE(found->legacy_remote_flag);
    EXPECT_EQ(found->conn_type, raii::kTypeRemoteDesktop);
  }
  auto report = logon_report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["peer"], nlohmann::json::array({"123456789", "bob"}));
  EXPECT_EQ((*report)["type"], 0);
  EXPECT_EQ((*report)["primary_auth"], 2);
  EXPECT_FALSE(report->contains("two_factor"));
}

TEST_F(LogonTest, SecondLogonOnAnAuthorisedConnectionSendsNothing) {
  harness.start();
  ASSERT_TRUE(harness.log_in(login_message()));
  ASSERT_TRUE(harness.send(login_message()));
  EXPECT_FALSE(
      harness.receive_until([](const vqz::Message& m) { return m.has_login_response(); }, 300));
  EXPECT_EQ(handlers->logons.load(), 2);
}

struct RefusalCase {
  const char* name;
  std::string server;
  bool greeter;
  bool file_transfer;
  std::string expected_error;  // "" for a PeerInfo
};

TEST_F(LogonTest, DisplayServerRefusalsApplyToRemoteDesktopOnly) {
  const std::vector<RefusalCase> cases = {
      {"greeter", "wayland", true, false, "Wayland login screen is not supported"},
      {"greeter file transfer", "wayland", true, true, ""},
      {"console", "tty", false, false,
       "Unsupported display server type \"tty\", x11 or wayland expected"},
      {"empty", "", false, false, "Unsupported display server type \"\", x11 or wayland expected"},
      {"wayland", "wayland", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<interfaces::FakeLogonHost>();
    fake->server = c.server;
    fake->greeter_wayland = c.greeter;
    fake->displays = std::vector<interfaces::DisplayEntry>{display("0", 0, false)};
    LogonEnvironment e = make_env();
    e.host = fake;
    auto local_handlers = std::make_shared<LogonHandlers>();
    testing::ConnectionHarness h;
    h.custom_handlers = local_handlers;
    h.logon = std::make_shared<const LogonEnvironment>(std::move(e));
    h.start();
    auto answer = h.log_in(login_message([&](vqz::LoginRequest& r) {
      if (c.file_transfer) r.mut_file_transfer().dir = "/nonexistent";
    }));
    ASSERT_TRUE(answer);
    const auto& response = *answer;
    if (c.expected_error.empty()) {
      ASSERT_TRUE(response.has_peer_info()) << response.error();
      if (c.server == "wayland") {
        EXPECT_EQ(response.peer_info().platform_additions,
                  R"({"is_wayland":true,"process_run":1,"quit_host":1,"support_view_camera":true,)"
                  R"("ui_automation":0})");
      }
      if (c.file_transfer) {
        EXPECT_TRUE(response.peer_info().displays.empty());
        EXPECT_FALSE(response.peer_info().encoding.has_value());
      }
    } else {
      ASSERT_TRUE(response.has_error());
      EXPECT_EQ(response.error(), c.expected_error);
    }
    // The connection stays (the peer hangs up after a refusal).
    h.on_strand([&] { EXPECT_TRUE(local_handlers->conn->authorized); });
  }
}

TEST_F(LogonTest, DisplayListErrorIsTheAnswerAndNoServiceStarts) {
  LogonEnvironment e = make_env();
  // This machine's answers; they outlive the harness and what it started.
  static ipc::SystemDesktopSessionSource desktop;
  e.host = std::make_shared<interfaces::ProgramLogonHost>(interfaces::AgentActivity{}, desktop);
  // The program's host: the desktop facts of this machine, no display list yet.
  auto real = std::dynamic_pointer_cast<interfaces::LogonHost>(e.host);
  ASSERT_TRUE(real);
  harness.logon = std::make_shared<const LogonEnvironment>(std::move(e));
  ::setenv("QUORVANE_FORCED_DISPLAY_SERVER", "x11", 1);
  harness.start();
  auto response = harness.log_in(login_message());
  ::unsetenv("QUORVANE_FORCED_DISPLAY_SERVER");
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->has_error());
  EXPECT_EQ(response->error(), interfaces::kDisplayListNotBuilt);
  std::lock_guard lock(recorded.mutex);
  EXPECT_TRUE(recorded.starts.empty());
}

TEST_F(LogonTest, CaptureSetUpComesBeforeTheDisplayListAndItsErrorIsTheAnswer) {
  host->displays = std::vector<interfaces::DisplayEntry>{display("0", 0, true)};
  host->capture_setup = base::make_error("The screen sharing request was declined");
  harness.start();
  auto response = harness.log_in(login_message());
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->has_error());
  EXPECT_EQ(response->error(), "The screen sharing request was declined");
  auto calls = host->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "capture_session_setup"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "display_list"), calls.end());
  {
    std::lock_guard lock(recorded.mutex);
    EXPECT_TRUE(recorded.starts.empty());
  }
}

TEST_F(LogonTest, SecondFactorOwedIsDemandedUntilTheCodePassed) {
  harness.start();
  handlers->before_logon = [](Connection& c) { c.totp = std::string("record"); };
  auto first = harness.log_in(login_message(
      [](vqz::LoginRequest& r) { r.password = base::proto::Bytes(std::string_view("proof")); }));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error(), kTwoFactorRequired);
  EXPECT_TRUE(first->enable_trusted_devices);
  harness.on_strand([&] {
    EXPECT_TRUE(handlers->conn->login.awaiting_second_factor);
    EXPECT_FALSE(handlers->conn->authorized);
    EXPECT_FALSE(handlers->conn->authed_guard);
  });
  // A second attempt while the code is owed notifies again.
  auto again = harness.log_in(login_message());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error(), kTwoFactorRequired);
  {
    std::lock_guard lock(recorded.mutex);
    EXPECT_EQ(recorded.notified.size(), 2u);
    EXPECT_EQ(recorded.notified[0], "record@" + std::string("127.0.0.1"));
    // Both carry the connection's one flag, so its sends go one at a time.
    ASSERT_EQ(recorded.notice_flags.size(), 2u);
    EXPECT_TRUE(recorded.notice_flags[0]);
    EXPECT_EQ(recorded.notice_flags[0], recorded.notice_flags[1]);
  }
  // The code passed: the record is dropped and the same step completes.
  handlers->before_logon = [](Connection& c) {
    c.totp.reset();
    c.two_factor = 1;
  };
  auto done = harness.log_in(login_message());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->has_peer_info()) << done->error();
  harness.on_strand([&] { EXPECT_FALSE(handlers->conn->login.awaiting_second_factor); });
}

TEST_F(LogonTest, PortForwardToRdpNamesRdpAndEndsTheConnection) {
  expect_rdp_named_in_the_refusal();
}

// The login handling stores the request normalised ("RDP" with port 0 as localhost:3389) with the
// RDP flag; the logon, which normalises the stored request again, keeps the flag.
TEST_F(LogonTest, PortForwardToRdpNormalisedByTheLoginStillNamesRdp) {
  handlers->before_logon = [](Connection& c) {
    const PortForwardTarget target = port_forward_target(c.login_request->mut_port_forward());
    c.port_forward = target.address;
    c.login.port_forward_is_rdp = target.is_rdp;
  };
  expect_rdp_named_in_the_refusal();
}

// A session that passed the second factor moments ago skips it, and the logon's audit says the
// second factor was passed.
TEST_F(LogonTest, SecondFactorSkippedByARecentSessionIsInTheAudit) {
  handlers->before_logon = [&](Connection& c) {
    capture_audits(c);
    c.totp = std::string("record");
    mark_recent_session_two_factor(c.deps.registries->recent_sessions, session_key(c),
                                   c.time().now());
  };
  harness.start();
  auto response = harness.log_in(login_message(
      [](vqz::LoginRequest& r) { r.password = base::proto::Bytes(std::string_view("proof")); }));
  ASSERT_TRUE(response && response->has_peer_info()) << (response ? response->error() : "");
  auto report = logon_report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["two_factor"], 1);
  {
    std::lock_guard lock(recorded.mutex);
    EXPECT_TRUE(recorded.notified.empty());
  }
  harness.registries->recent_sessions.lock().sessions.clear();
}

TEST_F(LogonTest, LogonClearsTheWhitelistRecordsOnly) {
  const std::string ip = "127.0.0.1";
  policy.begin(lfc::FailureKind::kWhitelist, ip).record_failure();
  policy.begin(lfc::FailureKind::kPassword, ip).record_failure();
  harness.start();
  ASSERT_TRUE(harness.log_in(login_message()));
  EXPECT_EQ(policy.record(lfc::FailureKind::kWhitelist, ip).total, 0);
  EXPECT_EQ(policy.record(lfc::FailureKind::kPassword, ip).total, 1);
}

TEST_F(LogonTest, AgentLogonWritesItsTablesInOneCallAndSkipsEncoderAndWallpaper) {
  harness.set_option("allow-remove-wallpaper", "Y");
  harness.set_option("enable-abr", "N");
  host->displays = std::vector<interfaces::DisplayEntry>{display("0", 0, false)};
  harness.start();
  auto response = harness.log_in(login_message([](vqz::LoginRequest& r) {
    r.agent_connection = true;
    r.agent_label = "  " + std::string(80, 'L') + "\x01";
    r.agent_title = "title\x7f";
  }));
  ASSERT_TRUE(response && response->has_peer_info());
  auto agents = host->agent_logons();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].label, std::string(58, 'L'));
  EXPECT_EQ(agents[0].title, "title");
  EXPECT_EQ(agents[0].category, "Desktop");
  EXPECT_EQ(agents[0].text, "bob (123456789)");
  for (const auto& call : host->calls()) {
    EXPECT_NE(call, "wallpaper");
    EXPECT_EQ(call.rfind("NewOnlyVP9", 0), std::string::npos);
  }
  auto calls = host->calls();
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "quality " + std::to_string(harness.id()) + " fixed"),
      calls.end());
}

TEST_F(LogonTest, CameraAgentUpdatesTheEncoderAndLoginOptionsAreReducedByKind) {
  vqz::DisplayInfo camera;
  camera.name = "cam0";
  host->camera_list = {camera};
  harness.start();
  auto response = harness.log_in(login_message([](vqz::LoginRequest& r) {
    r.agent_connection = true;
    r.mut_view_camera();
    r.option.mut().custom_image_quality = 50;
    r.option.mut().enable_file_transfer = vqz::OptionMessage_BoolOption::Yes;
    r.option.mut().supported_decoding.mut().ability_vp9 = 1;
  }));
  ASSERT_TRUE(response && response->has_peer_info());
  EXPECT_EQ(response->peer_info().displays.size(), 1u);
  EXPECT_FALSE(response->peer_info().resolutions.has_value());
  auto calls = host->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Update " + std::to_string(harness.id())),
            calls.end());
  ASSERT_TRUE(session_started());
  harness.on_strand([&] { EXPECT_FALSE(handlers->conn->keyboard); });
  std::lock_guard lock(recorded.mutex);
  // The camera view keeps its quality, never the file-transfer switch.
  ASSERT_EQ(recorded.options.size(), 1u);
  EXPECT_EQ(recorded.options[0], "50/0/0");
}

TEST_F(LogonTest, FileTransferNeverAppliesLoginOptions) {
  harness.start();
  auto response = harness.log_in(login_message([](vqz::LoginRequest& r) {
    r.mut_file_transfer().dir = "/";
    r.option.mut().custom_image_quality = 50;
    r.option.mut().disable_audio = vqz::OptionMessage_BoolOption::Yes;
  }));
  ASSERT_TRUE(response && response->has_peer_info());
  ASSERT_TRUE(session_started());
  harness.on_strand([&] {
    EXPECT_EQ(handlers->conn->authorized_type, raii::kTypeFileTransfer);
    EXPECT_FALSE(handlers->conn->keyboard);
    EXPECT_FALSE(handlers->conn->login.login_option);
  });
  std::lock_guard lock(recorded.mutex);
  EXPECT_TRUE(recorded.options.empty());
  EXPECT_EQ(recorded.starts, std::vector<std::string>{"1"});
}

// An answering WebRTC stream takes handshake-sized messages until the logon lifts its limit.
TEST(LogonFrameLimit, AnsweringWebRtcStreamIsLiftedAtLogon) {
  auto stream = vqz_common::webrtc::make_webrtc_stream(
      std::make_shared<vqz_common::webrtc::FakeWebRtcPeer>(),
      std::make_shared<vqz_common::webrtc::ConnectionGate>(), {},
      std::make_shared<std::atomic<bool>>(false), "key", "webrtc://", 0, true, false);
  auto framed = vqz_common::webrtc::make_webrtc_framed_stream(stream);
  EXPECT_EQ(stream.max_message_size->load(), vqz_common::webrtc::kWebRtcHandshakeMaxMessage);
  lift_frame_limit(framed);
  EXPECT_EQ(stream.max_message_size->load(), kLoggedInWebRtcMessage);
}

// A multiplexed port forward over a WebRTC data channel: after the logon's lift, the peer's
// messages are bounded again as on framed TCP, one byte over the bound refused and the stream
// closed.
TEST(LogonFrameLimit, MultiplexedForwardBoundsWebRtcMessages) {
  namespace webrtc = vqz_common::webrtc;
  constexpr std::size_t kBound = kMultiplexedForwardMessage;
  const struct {
    std::size_t size;
    bool taken;
  } cases[] = {{kBound - 1, true}, {kBound, true}, {kBound + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto executor = *webrtc::webrtc_io_executor();
    auto gate = std::make_shared<webrtc::ConnectionGate>();
    auto candidates = vqz_common::runtime::make_unbounded_channel<std::string>(executor);
    auto disconnected = std::make_shared<std::atomic<bool>>(false);
    auto events = std::make_shared<webrtc::StreamEvents>(executor, gate, false, disconnected,
                                                         std::move(candidates.sender));
    auto peer = std::make_shared<webrtc::FakeWebRtcPeer>(
        events, executor,
        "v=0\r\ns=-\r\na=fingerprint:sha-256 AB:CD\r\nm=application 9 UDP/DTLS/SCTP x\r\n");
    events->attach(peer);
    auto stream = webrtc::make_webrtc_stream(peer, gate, std::move(candidates.receiver),
                                             disconnected, "AB:CD", "webrtc://", 0, false, false);
    ASSERT_TRUE(peer->report_incoming_channel({"bootstrap", true, -1, -1}));
    peer->report_open();
    auto framed = webrtc::make_webrtc_framed_stream(stream);
    lift_frame_limit(framed);
    bound_multiplexed_forward_frames(framed);
    EXPECT_EQ(stream.max_message_size->load(), kBound);
    // Fragments as the sending side cuts them: 60,000 bytes, the last one ending the message.
    for (std::size_t at = 0; at < c.size; at += 60'000) {
      const std::size_t n = std::min<std::size_t>(60'000, c.size - at);
      std::vector<std::uint8_t> fragment(n + 1, 0x5a);
      fragment[0] = at + n < c.size ? 1 : 0;
      peer->inject(std::move(fragment));
    }
    auto got = vqz_common::runtime::block_on(framed.next());
    if (c.taken) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->size(), c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), webrtc::kReassembledTooLarge);
      EXPECT_TRUE(peer->wait_closed(60s));
    }
    framed.close();
  }
}

// A frame of 20 MiB from the peer: refused under the limit a stream has before login (131072,
// set while its reader already runs ahead), taken whole once the logon lifted it.
TEST(LogonFrameLimit, TwentyMebibyteFrameRefusedBeforeLoginAndTakenAfter) {
  const std::vector<std::uint8_t> big(20 * 1024 * 1024, 0x5a);
  for (bool lifted : {false, true}) {
    SCOPED_TRACE(lifted ? "after login" : "before login");
    asio::io_context io;
    auto pair = testing::keyed_loopback_pair(io);
    pair.host.get_if<vqz_common::transport::TcpFramedStream>()->connection().set_max_payload_length(
        131072);
    if (lifted) lift_frame_limit(pair.host);
    std::optional<base::Result<std::optional<base::proto::Bytes>>> received;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await pair.peer.send(big); }, asio::detached);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { received = co_await pair.host.next(); },
        asio::detached);
    std::thread runner([&] { io.run_for(20s); });
    runner.join();
    ASSERT_TRUE(received);
    if (lifted) {
      ASSERT_TRUE(*received) << received->error().message();
      ASSERT_TRUE(**received);
      EXPECT_EQ((**received)->size(), big.size());
      EXPECT_TRUE(std::equal(big.begin(), big.end(), (**received)->data()));
    } else {
      ASSERT_FALSE(*received);
      EXPECT_NE(received->error().message().find("Too big"), std::string::npos)
          << received->error().message();
    }
    pair.host.close();
    pair.peer.close();
  }
}

TEST(LogonValues, LegacyRemoteFlag) {
  struct Case {
    std::uint8_t type;
    const char* version;
    const char* platform;
    bool expected;
  };
  const Case cases[] = {
      {raii::kTypeRemoteDesktop, "1.3.8", "Windows", false},
      {raii::kTypeRemoteDesktop, "1.3.9", "Windows", true},
      {raii::kTypeRemoteDesktop, "1.4.0", "Windows", true},
      {raii::kTypeRemoteDesktop, "1.10.0", "Windows", true},
      {raii::kTypeRemoteDesktop, "1.3.9", "windows", false},
      {raii::kTypeRemoteDesktop, "1.3.9", "Linux", false},
      {raii::kTypeFileTransfer, "1.4.0", "Windows", false},
      {raii::kTypeViewCamera, "1.4.0", "Windows", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_remote_flag(c.type, c.version, c.platform), c.expected)
        << int(c.type) << " " << c.version << " " << c.platform;
  }
}

TEST(LogonValues, SanitizeLabel) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const Case cases[] = {
      {std::string(80, 'a'), 60, std::string(60, 'a')},
      {"\x01\x02 \t\x1f  ", 60, ""},
      {" a\x7f"
       "b\xc2\x85"
       "c ",
       60, "abc"},                                          // DEL and U+0085 are control characters
      {"\xc3\xa4\xc3\xb6\xc3\xbc", 2, "\xc3\xa4\xc3\xb6"},  // characters, not bytes
      {"\xff"
       "x",
       60, "\xef\xbf\xbdx"},                         // a byte that is not UTF-8
      {"\xe2\x80\x83name\xe3\x80\x80", 60, "name"},  // Unicode spaces trimmed
      {"\xe2\x82"
       "x",
       2, "\xef\xbf\xbdx"},   // a sequence cut short is one character, not one per byte
      {"  padded", 4, "pa"},  // cut first, then trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_label(c.in, c.n), c.out) << c.in;
}

TEST(LogonValues, PlatformAdditionsAndRefusals) {
  EXPECT_EQ(platform_additions("x11"),
            R"({"process_run":1,"quit_host":1,"support_view_camera":true,"ui_automation":2})");
  EXPECT_EQ(platform_additions("wayland"),
            R"({"is_wayland":true,"process_run":1,"quit_host":1,"support_view_camera":true,)"
            R"("ui_automation":0})");
  EXPECT_FALSE(display_server_refusal("x11"));
  EXPECT_FALSE(display_server_refusal("wayland"));
  EXPECT_EQ(display_server_refusal("X11"),
            "Unsupported display server type \"X11\", x11 or wayland expected");
  EXPECT_EQ(file_transfer_start_dir("/nonexistent/dir"), "");
  EXPECT_EQ(file_transfer_start_dir("/"), "/");
  EXPECT_EQ(file_transfer_start_dir(""), "");
}

TEST(LogonConcurrency, ConnectionsLoggingOnTogetherEachGetOneAnswerAndOneRecord) {
  auto host = std::make_shared<interfaces::FakeLogonHost>();
  host->displays = std::vector<interfaces::DisplayEntry>{display("0", 0, true)};
  base::FakeClock clock;
  lfc::LoginFailurePolicy policy(clock);
  LogonEnvironment e = standard_logon_environment(
      host, std::make_shared<interfaces::ProgramSessionTeardown>(), policy);
  e.update_options = [](Connection&, vqz::OptionMessage) -> asio::awaitable<void> { co_return; };
  e.start_services = [](Connection&, bool) -> asio::awaitable<void> { co_return; };
  const auto env = std::make_shared<const LogonEnvironment>(std::move(e));
  constexpr int kConnections = 6;
  // The connections of one server share its lists.
  const auto registries = std::make_shared<ConnectionRegistries>();
  std::vector<std::unique_ptr<testing::ConnectionHarness>> harnesses;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kConnections; ++i) {
    auto h = std::make_unique<testing::ConnectionHarness>();
    h->registries = registries;
    h->custom_handlers = std::make_shared<LogonHandlers>();
    h->logon = env;
    h->start();
    ids.push_back(h->id());
    harnesses.push_back(std::move(h));
  }
  std::vector<std::thread> peers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kConnections; ++i) {
    peers.emplace_back([&, i] {
      auto& h = *harnesses[i];
      auto answer = h.log_in(login_message([i](vqz::LoginRequest& r) {
        r.session_id = 1000 + i;
        r.my_name = "peer" + std::to_string(i);
      }));
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->has_peer_info());
      EXPECT_FALSE(
          h.receive_until([](const vqz::Message& m) { return m.has_login_response(); }, 200));
      ++answered;
    });
  }
  for (auto& peer : peers) peer.join();
  EXPECT_EQ(answered.load(), kConnections);
  auto locked = registries->authed_conns.lock();
  for (int i = 0; i < kConnections; ++i) {
    auto count = std::count_if(
        locked.conns.begin(), locked.conns.end(),
        [&](const raii::AuthedConn& r) { return r.session_id == std::uint64_t(1000 + i); });
    EXPECT_EQ(count, 1) << i;
  }
}

}  // namespace
}  // namespace libquorvane::server::connection
