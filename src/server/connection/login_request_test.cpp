// unit
#include "src/server/connection/login_request.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "libs/base/clock.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/auth_2fa/totp.h"
#include "src/server/connection/audit_http_test_support.h"
#include "src/server/connection/connection_test_support.h"
#include "src/server/connection/dispatch.h"
#include "src/server/connection/login_handlers.h"
#include "src/server/connection/login_path.h"
#include "src/server/connection/main_loop.h"
#include "src/server/connection/session_scope.h"
#include "src/server/login_failure_check/login_failure_check.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using vqz_common::log::LogCapture;

constexpr const char* kDeviceId = "123456789";
constexpr const char* kTemporary = "abc234xy";
// The session of the peer's logins, new for each test: the recent-session registry is the
// process's.
std::uint64_t g_session_id = 77;

std::vector<std::uint8_t> sha256(std::string_view a, std::string_view b) {
  std::vector<std::uint8_t> out(crypto_hash_sha256_BYTES);
  std::string joined = std::string(a) + std::string(b);
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(joined.data()),
                     joined.size());
  return out;
}

// The proof a peer sends for `password` against the connection's Hash.
base::proto::Bytes proof(std::string_view password, const vqz::Hash& hash) {
  auto salted = sha256(password, hash.salt);
  auto out = sha256(std::string_view(reinterpret_cast<const char*>(salted.data()), salted.size()),
                    hash.challenge);
  return base::proto::Bytes(std::span<const std::uint8_t>(out));
}

vqz::Message login_message(std::string version = "1.3.0") {
  vqz::Message m;
  auto& lr = m.mut_login_request();
  lr.username = kDeviceId;
  lr.my_id = "987654321";
  lr.my_name = "peer";
  lr.my_platform = "Linux";
  lr.session_id = g_session_id;
  lr.version = std::move(version);
  return m;
}

vqz::Message with_password(vqz::Message m, std::string_view password, const vqz::Hash& hash) {
  m.mut_login_request().password = proof(password, hash);
  return m;
}

// Option "2fa" holding the RFC 6238 test secret, 8 digits (the code at T=59 is 94287082).
std::string rfc_second_factor() {
  const std::string rfc = "12345678901234567890";
  const auth_2fa::ByteVector secret(rfc.begin(), rfc.end());
  const auto sealed = vqz_common::config::encrypt_vec_or_original(secret, "00", 1024);
  return *auth_2fa::serialize_totp_info({kDeviceId, sealed, 8, 1});
}

std::optional<std::string> login_error(const std::optional<vqz::Message>& m) {
  if (!m || !m->has_login_response() || !m->login_response().has_error()) return std::nullopt;
  return m->login_response().error();
}

// The program's login road over the harness: a failure policy and second-factor clock of the
// test's own, a logon that demands a pending second factor like the real one and otherwise
// marks the connection authorised and answers with an empty peer information.
class LoginFixture : public vqz_common::config::testing::ConfigFixture {
 protected:
  class Handlers final : public ConnectionHandlers {
   public:
    explicit Handlers(LoginFixture& f) : f_(f) {}
    asio::awaitable<bool> dispatch_message(Connection& conn, vqz::Message message) override {
      f_.conn = &conn;
      co_return co_await connection_dispatch_message(conn, std::move(message), f_.deps);
    }
    asio::awaitable<bool> send_logon_response(Connection& conn) override {
      co_return co_await f_.deps.send_logon_response(conn);
    }

   private:
    LoginFixture& f_;
  };

  void SetUp() override {
    ConfigFixture::SetUp();
    LogCapture::get().clear();
    g_session_id += 1000;
    deps.failures = &failures;
    deps.temporary_password_outcome = [this](bool success, std::string_view) {
      std::lock_guard lock(mutex);
      temporary_outcomes.push_back(success);
    };
    deps.passwords.get_option = [this](std::string_view key) { return conn->option(key); };
    deps.passwords.temporary_password = [] { return std::string(kTemporary); };
    deps.passwords.stored_password = [] { return StoredPassword{}; };
    deps.passwords.preset_password_and_salt = [] {
      return std::pair<std::string, std::string>{"", ""};
    };
    deps.passwords.temporary_password_accepted = [] {};
    deps.has_valid_password = [this] { return has_password.load(); };
    deps.device_id = [] { return std::string(kDeviceId); };
    deps.privacy_mode_on = [this] { return privacy_on.load(); };
    deps.is_nologin_shell_user = [] { return false; };
    deps.is_session_locked = [] { return false; };
    deps.trusted_devices.enabled = [] { return true; };
    deps.trusted_devices.list = [this] {
      std::lock_guard lock(mutex);
      return trusted;
    };
    deps.trusted_devices.add = [this](vqz_common::config::TrustedDevice d) {
      std::lock_guard lock(mutex);
      trusted.push_back(std::move(d));
    };
    deps.totp_clock = &totp_clock;
    deps.totp_guard = &guard;
    deps.start_cm_link = [this](Connection&, DataReceiver rx, DataSender tx) {
      ++links;
      to_cm = std::move(rx);
      commands = std::move(tx);
    };
    deps.send_logon_response = [this](Connection& conn) -> asio::awaitable<bool> {
      ++logons;
      if (conn.totp) {
        conn.login.awaiting_second_factor = true;
        co_await send_login_error(conn, kTwoFactorRequired);
        co_return true;
      }
      conn.login.awaiting_second_factor = false;
      conn.authorized = true;
      vqz::Message answer;
      answer.mut_login_response().mut_peer_info().username = "host";
      co_await send_message(conn, answer);
      co_return true;
    };
  }
  void TearDown() override {
    stop();
    ConfigFixture::TearDown();
  }

  // Ends the connection's harness; the channel ends the link took go first, on its strand.
  void stop() {
    if (h) {
      h->on_strand([&] {
        to_cm.reset();
        commands.reset();
      });
    }
    h.reset();
    conn = nullptr;
  }

  // Starts the connection and reads its Hash.
  void start() {
    h = std::make_unique<ConnectionHarness>();
    for (auto& [k, v] : options) h->set_option(k, v);
    h->custom_handlers = std::make_shared<Handlers>(*this);
    h->start();
    auto first = h->receive();
    ASSERT_TRUE(first && first->has_hash());
    hash = first->hash();
  }

  // A probe goes out, its answer 40 ms later is reported to the video side, and the next probe
  // carries the delay.
  void answered_probe_reports_its_echo_time(bool logged_on);

  // The connection-manager notices so far: (peer id, authorized).
  // The notice follows the peer's answer, so the first one is waited for (real time).
  std::vector<std::pair<std::string, bool>> cm_logins() {
    std::vector<std::pair<std::string, bool>> out;
    for (int i = 0; i < 200 && out.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      h->on_strand([&] {
        while (auto v = to_cm.try_receive()) {
          if (auto* l = v->get<ipc::data::Login>()) out.emplace_back(l->peer_id, l->authorized);
        }
      });
    }
    return out;
  }

  // Starts the connection with the real dispatch after the logon and logs on for a remote
  // desktop with the temporary password.
  void log_on_remote_desktop() {
    if (!remote_desktop) {
      remote_desktop = true;
      deps.dispatch_authorized = [](Connection& c, vqz::Message m) {
        return dispatch_authorized_message(c, std::move(m));
      };
      auto logon = deps.send_logon_response;
      deps.send_logon_response = [logon](Connection& c) -> asio::awaitable<bool> {
        c.authorized_type = raii::kTypeRemoteDesktop;
        co_return co_await logon(c);
      };
    }
    start();
    ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
    auto answer = h->receive();
    ASSERT_TRUE(answer && answer->has_login_response() && answer->login_response().has_peer_info());
  }

  // What `count` shows once the connection has read what it reads of the peer (real time: it
  // reads on at once unless held back), waited for up to `expected`, and a little longer for a
  // count that would grow past it.
  static std::size_t settled(const std::function<std::size_t()>& count, std::size_t expected) {
    std::size_t n = 0;
    for (int i = 0; i < 2000 && n < expected; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      n = count();
    }
    for (int i = 0; i < 30 && n <= expected; ++i) {
      std::this_thread::sleep_for(10ms);
      n = count();
    }
    return n;
  }
  // The notices queued for the connection manager and not taken yet.
  std::size_t queued_notices() {
    std::size_t n = 0;
    h->on_strand([&] { n = to_cm.size(); });
    return n;
  }
  // What the input queue holds once the connection has read what it reads of the peer's events.
  std::size_t queued_input(std::size_t expected) {
    return settled([&] { return h->input->queued(); }, expected);
  }

  // The connection is still open after the handler ran (nothing more comes).
  bool stays_open() {
    auto more = h->receive(200);
    return !more && !h->ended();
  }
  // Ends, after `wait` of virtual time (moved on again while the pause may not have begun yet
  // when time first moved).
  bool ends(std::chrono::seconds wait = 0s) {
    for (int i = 0; i < 5; ++i) {
      if (wait > 0s) h->advance(wait);
      auto more = h->receive(wait > 0s ? 500 : 3000);
      if (more) return false;
      if (h->ended()) return true;
    }
    return false;
  }

  std::map<std::string, std::string> options;
  base::FakeClock clock;
  login_failure_check::LoginFailurePolicy failures{clock};
  base::FakeClock totp_clock{std::chrono::system_clock::time_point(std::chrono::seconds(59))};
  auth_2fa::TotpReplayGuard guard;
  LoginDeps deps;
  std::unique_ptr<ConnectionHarness> h;
  Connection* conn = nullptr;
  vqz::Hash hash;
  std::mutex mutex;
  std::vector<bool> temporary_outcomes;
  std::vector<vqz_common::config::TrustedDevice> trusted;
  std::atomic<bool> has_password{true};
  std::atomic<bool> privacy_on{false};
  std::atomic<int> logons{0};
  std::atomic<int> links{0};
  DataReceiver to_cm;
  DataSender commands;
  bool remote_desktop = false;
};

TEST(LoginValues, AvatarColourAndApproveModes) {
  EXPECT_EQ(avatar_color("123456789", "Linux"), 0xFFE929BFu);
  EXPECT_EQ(avatar_color("", ""), 0xFF000000u);
  EXPECT_EQ(approve_mode_of("password"), ApproveMode::kPassword);
  EXPECT_EQ(approve_mode_of("click"), ApproveMode::kClick);
  EXPECT_EQ(approve_mode_of(""), ApproveMode::kBoth);
  EXPECT_EQ(approve_mode_of("Click"), ApproveMode::kBoth);
}

// Every refusal of the checks with its text and whether the connection ends.
TEST_F(LoginFixture, RefusalsTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> options;
    bool privacy = false;
    std::function<void(vqz::LoginRequest&)> edit;
    const char* text;
    bool ends;
    std::chrono::seconds pause{0};
  };
  const std::vector<Case> cases = {
      {"id not whitelisted",
       {{"id-whitelist", " 111 , 222*"}},
       false,
       {},
       "Your ID is blocked by the peer",
       true},
      {"file transfer off",
       {{"enable-file-transfer", "N"}},
       false,
       [](auto& lr) { lr.mut_file_transfer().dir = "/tmp"; },
       "No permission of file transfer",
       true,
       1s},
      {"tunnel off",
       {{"enable-tunnel", "N"}},
       false,
       [](auto& lr) { lr.mut_port_forward().port = 22; },
       "No permission of IP tunneling",
       true,
       1s},
      {"camera off",
       {{"enable-camera", "N"}},
       false,
       [](auto& lr) { lr.mut_view_camera(); },
       "No permission of viewing camera",
       true,
       1s},
      {"terminal off",
       {{"enable-terminal", "N"}},
       false,
       [](auto& lr) { lr.mut_terminal().service_id = "t1"; },
       "No permission of terminal",
       true,
       1s},
      {"privacy mode", {}, true, {}, "Someone turns on privacy mode, exit", true},
      {"another device", {}, false, [](auto& lr) { lr.username = "555666777"; }, "Offline", true},
      {"domain without port",
       {},
       false,
       [](auto& lr) { lr.username = "host.example.org"; },
       "Offline",
       true},
      {"wrong password",
       {},
       false,
       [this](auto& lr) { lr.password = proof("nope", hash); },
       "Wrong Password",
       false},
      {"click mode at 1.2.0",
       {{"approve-mode", "click"}},
       false,
       [](auto& lr) { lr.version = "1.2.0"; },
       "No Password Access",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options = c.options;
    privacy_on = c.privacy;
    start();
    auto m = login_message();
    if (c.edit) c.edit(m.mut_login_request());
    ASSERT_TRUE(h->send(m));
    // (a session option the peer may not use is announced to it first)
    auto answer = h->receive_until([](const vqz::Message& m) { return m.has_login_response(); });
    EXPECT_EQ(login_error(answer), std::optional<std::string>(c.text));
    if (c.ends) {
      if (c.pause > 0s) {
        EXPECT_TRUE(stays_open()) << "ended before its pause";
      }
      EXPECT_TRUE(ends(c.pause));
    } else {
      EXPECT_TRUE(stays_open());
    }
    EXPECT_EQ(logons.load(), 0);
    stop();
  }
}

TEST_F(LoginFixture, CorrectPasswordLogsOnAndTellsTheManager) {
  start();
  ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
  auto answer = h->receive();
  ASSERT_TRUE(answer && answer->has_login_response() && answer->login_response().has_peer_info());
  EXPECT_EQ(logons.load(), 1);
  EXPECT_EQ(links.load(), 1);
  EXPECT_EQ(cm_logins(), (std::vector<std::pair<std::string, bool>>{{"987654321", true}}));
  h->on_strand([&] {
    EXPECT_EQ(conn->primary_auth, kPrimaryAuthTemporary);
    EXPECT_EQ(conn->login.avatar_color, avatar_color("987654321", "Linux"));
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(temporary_outcomes, std::vector<bool>{true});
  }
  // Once authorised, another login request changes nothing.
  auto again = with_password(login_message(), "nope", hash);
  again.mut_login_request().mut_file_transfer().dir = "/";
  ASSERT_TRUE(h->send(again));
  EXPECT_TRUE(stays_open());
  EXPECT_EQ(logons.load(), 1);
}

TEST_F(LoginFixture, WrongPasswordTellsTheManagerAndASecondKindEnds) {
  start();
  ASSERT_TRUE(h->send(with_password(login_message(), "wrong", hash)));
  EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("Wrong Password"));
  EXPECT_EQ(cm_logins(), (std::vector<std::pair<std::string, bool>>{{"987654321", false}}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(temporary_outcomes, std::vector<bool>{false});
  }
  EXPECT_EQ(failures.record(login_failure_check::FailureKind::kPassword, "127.0.0.1").count, 1);
  // A second attempt for a file transfer where the first asked for remote control.
  auto other = with_password(login_message(), kTemporary, hash);
  other.mut_login_request().mut_file_transfer().dir = "/";
  ASSERT_TRUE(h->send(other));
  EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("Connection not allowed"));
  EXPECT_TRUE(ends());
  EXPECT_EQ(logons.load(), 0);
  EXPECT_GE(LogCapture::count(LogCapture::get().text(),
                              "Rejected login scope change: conn_id=" + std::to_string(h->id()) +
                                  ", initial=remote, requested=file_transfer"),
            1u);
}

TEST_F(LoginFixture, PassingPathsWithoutAReply) {
  // Click mode at 1.1.10: no error text, the manager asked, the connection open.
  options = {{"approve-mode", "click"}};
  start();
  ASSERT_TRUE(h->send(login_message("1.1.10")));
  EXPECT_TRUE(stays_open());
  EXPECT_EQ(cm_logins(), (std::vector<std::pair<std::string, bool>>{{"987654321", false}}));
  stop();

  // An empty password in the default mode: the manager asked, nothing answered.
  options = {{"id-whitelist", " , ,"}};
  start();
  auto m = login_message();
  m.mut_login_request().username = "192.168.1.20:21118";
  ASSERT_TRUE(h->send(m));
  EXPECT_TRUE(stays_open());
  EXPECT_EQ(cm_logins(), (std::vector<std::pair<std::string, bool>>{{"987654321", false}}));
  stop();

  // A file transfer is not refused for privacy mode; a whitelisted ID with its server passes.
  options = {{"id-whitelist", "98765*"}};
  privacy_on = true;
  start();
  m = with_password(login_message(), kTemporary, hash);
  m.mut_login_request().my_id = "987654321@server";
  m.mut_login_request().mut_file_transfer().dir = "/srv";
  m.mut_login_request().mut_file_transfer().show_hidden = true;
  ASSERT_TRUE(h->send(m));
  auto answer = h->receive();
  ASSERT_TRUE(answer && answer->login_response().has_peer_info());
  h->on_strand([&] {
    ASSERT_TRUE(conn->login.file_transfer);
    EXPECT_EQ(conn->login.file_transfer->dir, "/srv");
    EXPECT_TRUE(conn->login.file_transfer->show_hidden);
    EXPECT_TRUE(conn->is_file_transfer);
  });
}

// The dialled ID: this device's ID or a network address passes, anything else is "Offline".
TEST_F(LoginFixture, DialledIdAgainstTheAddressForms) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kDeviceId, true},     {"10.0.0.1:21118", true},
      {"10.0.0.1", true},    {"[2001:db8::1]:21118", true},
      {"2001:db8::1", true}, {"host.example.org:21118", true},
      {"256.1.1.1", false},  {"555666777", false},
      {"localhost", false},  {"", false},
  };
  for (const auto& [username, passes] : cases) {
    SCOPED_TRACE(username);
    start();
    auto m = login_message();
    m.mut_login_request().username = username;
    ASSERT_TRUE(h->send(m));
    if (passes) {
      EXPECT_TRUE(stays_open());
    } else {
      EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("Offline"));
      EXPECT_TRUE(ends());
    }
    stop();
  }
}

TEST_F(LoginFixture, NoPasswordWaitsForTheClick) {
  has_password = false;
  start();
  ASSERT_TRUE(h->send(login_message()));
  EXPECT_TRUE(stays_open()) << "no peer information before the local user's click";
  EXPECT_EQ(logons.load(), 0);
  EXPECT_EQ(cm_logins(), (std::vector<std::pair<std::string, bool>>{{"987654321", false}}));
  h->on_strand([&] { EXPECT_EQ(conn->primary_auth, kPrimaryAuthNoPassword); });
  // The click.
  ASSERT_TRUE(commands.send(ipc::Data{ipc::data::Authorize{}}));
  auto answer = h->receive();
  ASSERT_TRUE(answer && answer->login_response().has_peer_info());
  EXPECT_EQ(logons.load(), 1);
}

// A request that waits for the click while no password exists leaves the second factor owed:
// once a password is set, a later request with it on the same connection is asked for the code.
TEST_F(LoginFixture, SecondFactorStaysOwedAfterARequestForTheClick) {
  options = {{"2fa", rfc_second_factor()}};
  has_password = false;
  start();
  ASSERT_TRUE(h->send(login_message()));
  EXPECT_TRUE(stays_open());
  has_password = true;
  ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
  EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("2FA Required"));
  h->on_strand([&] { EXPECT_FALSE(conn->authorized); });
  // The local user's click still lets the peer in without the code.
  ASSERT_TRUE(commands.send(ipc::Data{ipc::data::Authorize{}}));
  auto answer = h->receive();
  ASSERT_TRUE(answer && answer->login_response().has_peer_info());
}

TEST_F(LoginFixture, PortForwardTargetsAndTheSendTimeOut) {
  start();
  auto m = with_password(login_message(), kTemporary, hash);
  m.mut_login_request().mut_port_forward().host = "RDP";
  ASSERT_TRUE(h->send(m));
  ASSERT_TRUE(h->receive());
  h->on_strand([&] {
    EXPECT_EQ(conn->port_forward, std::optional<std::string>("localhost:3389"));
    EXPECT_TRUE(conn->login.port_forward_is_rdp);
    EXPECT_EQ(conn->login_request->port_forward().host, "localhost");
    EXPECT_EQ(conn->login_request->port_forward().port, 3389);
  });
}

TEST_F(LoginFixture, ResetLoginKindForgetsThePreviousKind) {
  start();
  ASSERT_TRUE(h->send(with_password(login_message(), "wrong", hash)));
  ASSERT_TRUE(h->receive());
  h->on_strand([&] {
    conn->login.file_transfer = FileTransferRequest{"/x", true};
    conn->is_file_transfer = conn->is_view_camera = conn->is_terminal = true;
    conn->port_forward = "h:1";
    conn->login.port_forward_is_rdp = true;
    conn->login.terminal_service_id = "t";
    reset_login_kind(*conn);
    EXPECT_FALSE(conn->login.file_transfer);
    EXPECT_FALSE(conn->is_file_transfer || conn->is_view_camera || conn->is_terminal);
    EXPECT_FALSE(conn->port_forward);
    EXPECT_FALSE(conn->login.port_forward_is_rdp);
    EXPECT_TRUE(conn->login.terminal_service_id.empty());
    // The first login's scope is pinned.
    EXPECT_EQ(conn->login.scope_digest, login_scope_digest(*conn->login_request));
    // The link starts once, and the record can still answer itself on the link's channel.
    start_cm_link_once(*conn, deps);
    EXPECT_FALSE(conn->cm_commands_tx.is_closed());
  });
  EXPECT_EQ(links.load(), 1);
}

TEST_F(LoginFixture, TerminalOwnerRefusalOnTheLoginsServiceOnce) {
  struct Owners final : TerminalServiceOwners {
    std::optional<bool> belongs_to_user_session(std::string_view id) override {
      ++asked;
      return id == "svc" ? std::optional<bool>(true) : std::nullopt;
    }
    std::atomic<int> asked{0};
  } owners;
  // The logon's owner check over the state the login left.
  deps.send_logon_response = [&](Connection& c) -> asio::awaitable<bool> {
    ++logons;
    TerminalOwnerLogin tl{
        c.is_terminal,
        c.login.terminal_service_id,
        c.ip,
        c.id,
        &c.login.terminal_user_token,
        [&c](std::string text) -> asio::awaitable<void> { co_await send_login_error(c, text); },
        {}};
    co_return co_await check_terminal_service_owner(std::move(tl), owners, c.time());
  };
  start();
  auto m = with_password(login_message(), kTemporary, hash);
  m.mut_login_request().mut_terminal().service_id = "svc";
  ASSERT_TRUE(h->send(m));
  EXPECT_EQ(login_error(h->receive()),
            std::optional<std::string>("Terminal service user mismatch detected."));
  EXPECT_TRUE(ends(1s));
  EXPECT_EQ(owners.asked.load(), 1);
}

// A second factor: "2FA Required", a wrong code, the right one, and the device trusted.
TEST_F(LoginFixture, SecondFactorThenACode) {
  options = {{"2fa", rfc_second_factor()}};
  start();
  // A code before the demand is ignored.
  vqz::Message early;
  early.mut_auth_2fa().code = "94287082";
  ASSERT_TRUE(h->send(early));
  EXPECT_TRUE(stays_open());

  ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
  EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("2FA Required"));
  vqz::Message wrong;
  wrong.mut_auth_2fa().code = "12345678";
  ASSERT_TRUE(h->send(wrong));
  EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("Wrong 2FA Code"));
  EXPECT_TRUE(stays_open());

  vqz::Message right;
  right.mut_auth_2fa().code = "94287082";  // step of T=59 (RFC 6238, 8 digits)
  right.mut_auth_2fa().hwid = base::proto::Bytes(std::string_view("hw-1"));
  ASSERT_TRUE(h->send(right));
  auto answer = h->receive();
  ASSERT_TRUE(answer && answer->login_response().has_peer_info());
  h->on_strand([&] {
    EXPECT_EQ(conn->two_factor, kTwoFactorPassed);
    EXPECT_FALSE(conn->totp);
  });
  EXPECT_EQ(logons.load(), 2);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(trusted.size(), 1u);
    EXPECT_EQ(trusted[0].id, "987654321");
  }
  stop();

  // The code is spent; the trusted device now skips the factor on a new connection.
  start();
  auto again = with_password(login_message(), kTemporary, hash);
  again.mut_login_request().hwid = base::proto::Bytes(std::string_view("hw-1"));
  again.mut_login_request().session_id = g_session_id + 1;
  ASSERT_TRUE(h->send(again));
  answer = h->receive();
  ASSERT_TRUE(answer && answer->login_response().has_peer_info());
  h->on_strand([&] { EXPECT_EQ(conn->two_factor, kTwoFactorTrustedDevice); });
  EXPECT_GE(LogCapture::count(LogCapture::get().text(), "2FA bypassed by trusted devices"), 1u);
}

TEST_F(LoginFixture, UnusableSecondFactorRecordFailsClosedButTheClickWorks) {
  options = {{"2fa", R"({"name":"1"})"}};
  start();
  ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
  EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("2FA Required"));
  vqz::Message code;
  code.mut_auth_2fa().code = "287082";
  ASSERT_TRUE(h->send(code));
  EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("Wrong 2FA Code"));
  ASSERT_TRUE(commands.send(ipc::Data{ipc::data::Authorize{}}));
  auto answer = h->receive();
  ASSERT_TRUE(answer && answer->login_response().has_peer_info());
}

// The eighth wrong password within a minute is refused before it is tried, and the refusal
// holds for a session that would otherwise skip the password.
TEST_F(LoginFixture, LockOutHoldsAgainstARecentSession) {
  start();
  ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
  ASSERT_TRUE(h->receive());
  std::string ip;
  h->on_strand([&] { ip = conn->ip; });
  stop();

  start();
  for (int i = 0; i < 7; ++i) {
    auto m = with_password(login_message(), "wrong", hash);
    m.mut_login_request().session_id = g_session_id + 2;
    ASSERT_TRUE(h->send(m));
    EXPECT_EQ(login_error(h->receive()), std::optional<std::string>("Wrong Password")) << i;
  }
  EXPECT_EQ(failures.record(login_failure_check::FailureKind::kPassword, ip).count, 7);
  stop();

  start();
  ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
  auto refused = login_error(h->receive());
  ASSERT_TRUE(refused);
  EXPECT_NE(*refused, "Wrong Password");
  EXPECT_EQ(logons.load(), 1) << "the recent session skipped the lock-out";
  EXPECT_TRUE(stays_open());
}

// Sixteen streams from one address guess wrong passwords at once, each as fast as it is
// answered: however the attempts interleave, no more than seven are tried within the minute,
// and a login from another address goes through meanwhile.
TEST_F(LoginFixture, ParallelStreamsOfOneAddressGuessNoMoreThanOneStream) {
  constexpr int kStreams = 16;
  constexpr int kGuesses = 6;
  LoginDeps shared = deps;
  shared.passwords.get_option = [](std::string_view) { return std::string(); };
  std::mutex links_mutex;
  std::vector<std::pair<DataReceiver, DataSender>> kept;
  shared.start_cm_link = [&](Connection&, DataReceiver rx, DataSender tx) {
    std::lock_guard lock(links_mutex);
    kept.emplace_back(std::move(rx), std::move(tx));
  };
  auto handlers = std::make_shared<LoginHandlers>(shared);

  std::vector<std::unique_ptr<ConnectionHarness>> streams;
  std::vector<vqz::Hash> hashes;
  for (int i = 0; i <= kStreams; ++i) {
    auto s = std::make_unique<ConnectionHarness>();
    s->custom_handlers = handlers;
    s->start([i](ConnectionArgs& args) {
      args.id = 100 + i;
      if (i == kStreams) args.peer_addr.address(asio::ip::make_address("10.9.8.7"));
    });
    auto first = s->receive();
    ASSERT_TRUE(first && first->has_hash());
    hashes.push_back(first->hash());
    streams.push_back(std::move(s));
  }

  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::atomic<bool> fresh_logged_on{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      for (int g = 0; g < kGuesses; ++g) {
        auto m = with_password(login_message(), "guess" + std::to_string(g), hashes[i]);
        m.mut_login_request().session_id = g_session_id + 100 + i;
        if (!streams[i]->send(m)) return;
        auto text = login_error(streams[i]->receive());
        if (!text) {
          ++other;
        } else if (*text == "Wrong Password") {
          ++wrong;
        } else {
          ++refused;
        }
      }
    });
  }
  threads.emplace_back([&] {
    auto m = with_password(login_message(), kTemporary, hashes[kStreams]);
    m.mut_login_request().session_id = g_session_id + 3;
    ASSERT_TRUE(streams[kStreams]->send(m));
    auto answer = streams[kStreams]->receive();
    fresh_logged_on = answer && answer->login_response().has_peer_info();
  });
  for (auto& t : threads) t.join();

  EXPECT_LE(wrong.load(), 7);
  EXPECT_GE(wrong.load(), 1);
  EXPECT_EQ(wrong + refused, kStreams * kGuesses);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(fresh_logged_on.load());
  EXPECT_EQ(failures.record(login_failure_check::FailureKind::kPassword, "127.0.0.1").count,
            wrong.load());
  for (auto& s : streams) {
    s->on_strand([&] {
      std::lock_guard lock(links_mutex);
      kept.clear();
    });
  }
  streams.clear();
}

// A locked-out peer that keeps guessing as fast as it is answered, 3,000 times a second for 20 s
// on one connection: every guess is answered, and the log holds a few lines about it, not one
// per guess (10 MB in 20 s before).
TEST_F(LoginFixture, AFloodOfRefusedGuessesWritesABoundedLog) {
  constexpr int kPerSecond = 3000;
  constexpr int kSeconds = 20;
  // The alarms go to an API server of the test's own, one plain request each.
  testing::ScriptedHttpServer api;
  vqz_common::config::override_settings().insert("allow-websocket", "Y");
  vqz_common::config::override_settings().insert("api-server", api.base_url());
  start();
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(h->send(with_password(login_message(), "wrong", hash)));
    ASSERT_EQ(login_error(h->receive()), std::optional<std::string>("Wrong Password")) << i;
  }
  LogCapture::get().take_with_levels();
  const auto guess = with_password(login_message(), "guess", hash);
  // In batches of a tenth of a second: sent together, answered, then the clock moves on.
  constexpr int kBatch = kPerSecond / 10;
  int answered = 0;
  for (int b = 0; b < kSeconds * 10; ++b) {
    for (int i = 0; i < kBatch; ++i) ASSERT_TRUE(h->send(guess));
    for (int i = 0; i < kBatch; ++i) {
      if (login_error(h->receive()) == std::optional<std::string>("Please try 1 minute later"))
        ++answered;
    }
    clock.advance(100ms);
  }
  EXPECT_EQ(answered, kPerSecond * kSeconds);
  std::size_t bytes = 0;
  std::size_t refusal_lines = 0;
  for (const auto& line : LogCapture::get().take_with_levels()) {
    // What the log file holds: debug and trace lines are not written by default.
    if (line.starts_with("debug ") || line.starts_with("trace ")) continue;
    bytes += line.size() + 40;  // with the time stamp, level and target a file line carries
    if (line.find("refused: Please try 1 minute later") != std::string::npos) ++refusal_lines;
  }
  EXPECT_LT(bytes, 100'000u);
  EXPECT_GE(refusal_lines, 2u);
  EXPECT_LE(refusal_lines, 3u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), "refusals since the last report"), 1u);

  // The alarms take the same shape: the first refusal's, then one standing for the next ten
  // seconds' refusals with their count.
  // (The connection's own reports go to the same server.)
  auto alarms = [&] {
    std::vector<testing::RecordedRequest> out;
    for (auto& request : api.requests())
      if (request.target == "/api/audit/alarm") out.push_back(request);
    return out;
  };
  for (int i = 0; i < 200 && alarms().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(alarms().size(), 2u);
  std::vector<std::int64_t> counts;
  for (const auto& request : alarms()) {
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["typ"], 2);
    auto info = nlohmann::json::parse(body["info"].get<std::string>());
    EXPECT_EQ(info["ip"], "127.0.0.1");
    counts.push_back(info.value("count", std::int64_t{1}));
  }
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts.front(), 1);
  EXPECT_EQ(counts.back(), kPerSecond * 10);
}

// Users behind one address log in at once, six at a time, round after round, all with the right
// password: every one is logged on (a login checked while another of the address was still being
// checked was refused with "Please try 1 minute later" before).
TEST_F(LoginFixture, ParallelRightPasswordsFromOneAddressAllLogOn) {
  constexpr int kRounds = 100;
  constexpr int kParallel = 6;
  LoginDeps shared = deps;
  shared.passwords.get_option = [](std::string_view) { return std::string(); };
  std::mutex links_mutex;
  std::vector<std::pair<DataReceiver, DataSender>> kept;
  shared.start_cm_link = [&](Connection&, DataReceiver rx, DataSender tx) {
    std::lock_guard lock(links_mutex);
    kept.emplace_back(std::move(rx), std::move(tx));
  };
  auto handlers = std::make_shared<LoginHandlers>(shared);
  int logged_on = 0;
  std::vector<std::string> refusals;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<ConnectionHarness>> streams;
    std::vector<vqz::Hash> hashes;
    for (int i = 0; i < kParallel; ++i) {
      auto s = std::make_unique<ConnectionHarness>();
      s->custom_handlers = handlers;
      s->start([&](ConnectionArgs& args) { args.id = 1000 + round * kParallel + i; });
      auto first = s->receive();
      ASSERT_TRUE(first && first->has_hash());
      hashes.push_back(first->hash());
      streams.push_back(std::move(s));
    }
    std::vector<std::optional<vqz::Message>> answers(kParallel);
    std::latch go(kParallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i) {
      threads.emplace_back([&, i] {
        auto m = with_password(login_message(), kTemporary, hashes[i]);
        m.mut_login_request().session_id = g_session_id + 1000 + round * kParallel + i;
        go.arrive_and_wait();
        if (streams[i]->send(m)) answers[i] = streams[i]->receive();
      });
    }
    for (auto& t : threads) t.join();
    for (auto& a : answers) {
      if (a && a->has_login_response() && a->login_response().has_peer_info()) {
        ++logged_on;
      } else {
        refusals.push_back(login_error(a).value_or("no answer"));
      }
    }
    for (auto& s : streams) {
      s->on_strand([&] {
        std::lock_guard lock(links_mutex);
        kept.clear();
      });
    }
  }
  EXPECT_EQ(logged_on, kRounds * kParallel);
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, the first: " << refusals.front();
  EXPECT_EQ(failures.size(login_failure_check::FailureKind::kPassword), 0u);
}

// The peer's answer to our delay probe gives its echo time to the video side, and the next
// probe carries it.
// Before and after the logon: a probe whose answer went unread after the logon was never sent
// again, and a still screen's session ended after 30 s of silence.
TEST_F(LoginFixture, AnsweredProbeReportsItsEchoTime) {
  for (const bool logged_on : {false, true}) {
    SCOPED_TRACE(logged_on);
    answered_probe_reports_its_echo_time(logged_on);
    stop();
  }
}

void LoginFixture::answered_probe_reports_its_echo_time(bool logged_on) {
  start();
  if (logged_on) {
    ASSERT_TRUE(h->send(with_password(login_message(), kTemporary, hash)));
    auto answer = h->receive();
    ASSERT_TRUE(answer && answer->has_login_response());
  }
  h->advance(1s);
  auto probe = h->receive_until([](const vqz::Message& m) { return m.has_test_delay(); });
  ASSERT_TRUE(probe);
  ASSERT_FALSE(probe->test_delay().from_client);
  h->advance(40ms, 40ms);
  vqz::Message answer;
  answer.set_test_delay(probe->test_delay());
  ASSERT_TRUE(h->send(answer));
  const std::string expected = "probe " + std::to_string(h->id()) + " 40";
  bool reported = false;
  for (int i = 0; i < 500 && !reported; ++i) {
    const auto calls = h->video->calls();
    reported = std::find(calls.begin(), calls.end(), expected) != calls.end();
    if (!reported) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reported);
  h->advance(1s);
  auto next = h->receive_until([](const vqz::Message& m) { return m.has_test_delay(); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->test_delay().last_delay, 40);
}

// Each login request of a peer that waits for a password or a click leaves the connection
// manager a notice with its name and avatar. While the manager takes none (it is still starting,
// or waits for a desktop user), a peer repeating its login is not read further, so the notices
// cannot pile up; once the manager takes them, every request is read and every notice comes.
TEST_F(LoginFixture, UntakenLoginNoticesHoldThePeerBack) {
  constexpr std::size_t kLogins = 100;
  start();
  auto m = login_message();
  m.mut_login_request().avatar = std::string(4096, 'a');
  for (std::size_t i = 0; i < kLogins; ++i) ASSERT_TRUE(h->send(m));
  auto queued = [&] { return queued_notices(); };
  // What the connection queues before the manager takes anything.
  EXPECT_EQ(settled(queued, kUntakenLoginNotices), kUntakenLoginNotices);

  std::size_t taken = 0;
  for (int round = 0; round < 60 && taken < kLogins; ++round) {
    h->on_strand([&] {
      while (auto v = to_cm.try_receive()) {
        if (v->get<ipc::data::Login>()) ++taken;
      }
    });
    // The loop looks again at the next tick.
    h->advance(1s);
    for (int i = 0; i < 200 && taken < kLogins && queued() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_LE(queued(), kUntakenLoginNotices);
  }
  EXPECT_EQ(taken, kLogins);
  EXPECT_FALSE(h->ended());
}

// After the logon every chat message of the peer is a notice for the connection manager. While
// the manager takes none (it is still starting, waits for a desktop user, or is slower than the
// peer), a peer sending chat after chat is not read further, so the notices cannot pile up;
// once the manager takes them, every message is read and every notice comes.
TEST_F(LoginFixture, UntakenNoticesHoldALoggedOnPeerBack) {
  constexpr std::size_t kChats = kUntakenNotices + 500;
  ASSERT_NO_FATAL_FAILURE(log_on_remote_desktop());
  vqz::Message chat;
  chat.mut_misc().mut_chat_message().text = "hello";
  for (std::size_t i = 0; i < kChats; ++i) ASSERT_TRUE(h->send(chat));
  auto queued = [&] { return queued_notices(); };
  // What the connection queues before the manager takes anything: the login notice and the
  // chats it read.
  EXPECT_EQ(settled(queued, kUntakenNotices), kUntakenNotices);

  std::size_t chats = 0;
  for (int round = 0; round < 60 && chats < kChats; ++round) {
    h->on_strand([&] {
      while (auto v = to_cm.try_receive()) {
        if (auto* c = v->get<ipc::data::ChatMessage>()) {
          EXPECT_EQ(c->text, "hello");
          ++chats;
        }
      }
    });
    // The loop looks again at the next tick; the peer's probes are answered meanwhile.
    h->advance(1s);
    for (int i = 0; i < 200 && chats < kChats && queued() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_LE(queued(), kUntakenNotices);
  }
  EXPECT_EQ(chats, kChats);
  EXPECT_FALSE(h->ended());
}

vqz::Message mouse_move(std::size_t x) {
  vqz::Message message;
  message.mut_mouse_event().mask = 0;
  message.mut_mouse_event().x = static_cast<std::int32_t>(x);
  return message;
}

// Every mouse, key and pointer event of a logged-in peer waits in the input queue for the input
// thread, which injects one in about 12 ms at best and none while the input lock is held. While
// the thread takes none, a peer sending event after event is not read further, so the queue
// cannot grow without end; once the thread takes them the peer is read on at once (virtual time
// stands still here: no tick brings the loop round), and every event comes in the order sent.
TEST_F(LoginFixture, UntakenInputHoldsALoggedOnPeerBack) {
  constexpr std::size_t kMoves = kUntakenInput + 500;
  ASSERT_NO_FATAL_FAILURE(log_on_remote_desktop());
  for (std::size_t i = 0; i < kMoves; ++i) ASSERT_TRUE(h->send(mouse_move(i)));
  EXPECT_EQ(queued_input(kUntakenInput), kUntakenInput);

  auto& input = *h->input;
  std::size_t moves = 0;
  for (int round = 0; round < 20 && moves < kMoves; ++round) {
    while (auto item = input.next_item()) {
      const auto* mouse = std::get_if<interfaces::MouseInput>(&*item);
      ASSERT_NE(mouse, nullptr);
      EXPECT_EQ(mouse->event.x, static_cast<std::int32_t>(moves));
      ++moves;
    }
    for (int i = 0; i < 500 && moves < kMoves && input.queued() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_LE(input.queued(), kUntakenInput);
  }
  EXPECT_EQ(moves, kMoves);
  EXPECT_FALSE(h->ended());
}

// A peer held back by its input still ends by the keep-alive's time-out (its frames are not
// read, so it counts as silent) and by the manager's close; and what the connection queues
// itself is never refused: the release of the modifier the peer holds down comes after the
// events that filled the queue.
TEST_F(LoginFixture, AHeldBackPeerStillEndsAndItsHeldKeyIsReleased) {
  constexpr std::uint32_t kShiftCode = 50;
  constexpr std::int32_t kShiftKey = 9;
  for (const bool time_out : {true, false}) {
    SCOPED_TRACE(time_out ? "keep-alive time-out" : "manager's close");
    ASSERT_NO_FATAL_FAILURE(log_on_remote_desktop());
    h->on_strand([&] { h->input->key_numbers[kShiftCode] = kShiftKey; });
    vqz::Message shift;
    auto& key = shift.mut_key_event();
    key.mode = vqz::KeyboardMode::Map;
    key.set_chr(kShiftCode);
    key.down = true;
    ASSERT_TRUE(h->send(shift));
    for (std::size_t i = 0; i < kUntakenInput + 100; ++i) ASSERT_TRUE(h->send(mouse_move(i)));
    EXPECT_EQ(queued_input(kUntakenInput), kUntakenInput);

    if (time_out) {
      h->advance(kPeerSilence);
    } else {
      ASSERT_TRUE(commands.send(ipc::Data{ipc::data::Close{}}));
    }
    for (int i = 0; i < 50 && !h->ended(); ++i) h->receive(200);
    EXPECT_TRUE(h->ended());
    std::vector<interfaces::InputItem> items;
    while (auto item = h->input->next_item()) items.push_back(std::move(*item));
    ASSERT_EQ(items.size(), kUntakenInput + 1);
    const auto* down = std::get_if<interfaces::KeyInput>(&items.front());
    ASSERT_NE(down, nullptr);
    EXPECT_TRUE(down->event.down);
    for (std::size_t i = 1; i < kUntakenInput; ++i) {
      const auto* mouse = std::get_if<interfaces::MouseInput>(&items[i]);
      ASSERT_NE(mouse, nullptr);
      ASSERT_EQ(mouse->event.x, static_cast<std::int32_t>(i - 1));
    }
    const auto* release = std::get_if<interfaces::KeyInput>(&items.back());
    ASSERT_NE(release, nullptr);
    EXPECT_FALSE(release->event.down);
    EXPECT_EQ(release->event.chr(), kShiftCode);
    stop();
  }
}

TEST_F(LoginFixture, PeerCloseReasonAndMessagesBeforeLogin) {
  start();
  vqz::Message mouse;
  mouse.mut_mouse_event().x = 5;
  ASSERT_TRUE(h->send(mouse));
  vqz::Message empty;
  ASSERT_TRUE(h->send(empty));
  vqz::Message delay;
  delay.mut_test_delay().time = 42;
  delay.mut_test_delay().from_client = true;
  ASSERT_TRUE(h->send(delay));
  auto echo = h->receive();
  ASSERT_TRUE(echo && echo->has_test_delay());
  EXPECT_EQ(echo->test_delay().time, 42);
  EXPECT_TRUE(echo->test_delay().from_client);

  vqz::Message close;
  close.mut_misc().set_close_reason("bye");
  ASSERT_TRUE(h->send(close));
  EXPECT_TRUE(ends());
  EXPECT_GE(LogCapture::count(LogCapture::get().text(), "receive close reason: bye"), 1u);
  EXPECT_GE(LogCapture::count(LogCapture::get().text(), "Connection closed: Peer close"), 1u);
}

}  // namespace
}  // namespace libquorvane::server::connection
