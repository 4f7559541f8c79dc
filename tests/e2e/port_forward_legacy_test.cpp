// Port forwards of the controlling side (the headless client with --forward) against a scripted
// controlled side in the test's process, reached by ID through the test ID server's relay: a
// peer whose information does not announce the multiplexed forward gets every connection
// classically (the first one through the tunnel set-up's fall-back, with what the local
// client sent during the login first); a peer that never answers the login is given up after
// 18 seconds without anything from it, one that closes the session at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "tests/e2e/headless_session.h"
#include "tests/e2e/scripted_forward_host.h"
#include "tests/support/echo_target.h"

namespace {

using namespace headless_e2e;
using scripted_host::LoginAnswer;
using scripted_host::LoginSeen;
using scripted_host::ScriptedForwardHost;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kHostPassword = "scripted-Secret-2";

std::string pattern(std::size_t n, char base) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + i % 23);
  return s;
}

using test_support::free_port;

// A local client of the forward; each wait for bytes is bounded, so that a forward that stops
// fails the test instead of hanging it.
struct LocalClient {
  static constexpr int kWaitMs = 60'000;
  asio::io_context io;
  tcp::socket socket{io};
  bool connect(std::uint16_t port) {
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  }
  bool write(const std::string& data) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(data), ec);
    return !ec;
  }
  // Unblocks a write of another thread.
  void cut() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  // Up to `n` bytes: what came before the end or a wait of a minute.
  std::string read(std::size_t n) {
    std::string back;
    char buffer[65'536];
    while (back.size() < n) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) != 1) break;
      const auto got =
          ::recv(socket.native_handle(), buffer, std::min(sizeof buffer, n - back.size()), 0);
      if (got <= 0) break;
      back.append(buffer, static_cast<std::size_t>(got));
    }
    return back;
  }
  // True when the forward ended the connection (no byte came before the end).
  bool ended() {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    char byte;
    return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
  }
};

class LegacyForwardTest : public ServerProcessTest {
 protected:
  std::vector<fs::path> programs() const override {
    return {fs::path(test_rendezvous::TestRendezvousProcess::executable()), kHeadless};
  }

  // `relay_args`: more arguments of the test ID server.
  void start(LoginAnswer answer, std::vector<std::string> relay_args = {}) {
    relay_args.push_back("--max-seconds=240");
    auto rendezvous = test_rendezvous::TestRendezvousProcess::start(relay_args);
    ASSERT_TRUE(rendezvous) << rendezvous.error().message();
    rendezvous_.emplace(std::move(*rendezvous));
    scripted_host::HostSettings settings;
    settings.rendezvous = rendezvous_->address("rendezvous");
    settings.server_key = rendezvous_->key();
    settings.password = std::string(kHostPassword);
    settings.answer = answer;
    host_ = std::make_unique<ScriptedForwardHost>(std::move(settings));
    ASSERT_TRUE(host_->wait_registered(30s)) << host_->notes();
    echo_.emplace(1);
  }

  void TearDown() override {
    client_.reset();
    host_.reset();
    echo_.reset();
    rendezvous_.reset();
    ServerProcessTest::TearDown();
  }

  // The headless client forwarding a local port to the echo target as the host sees it.
  void forward(bool multiplex = true) {
    const fs::path home = home_->root() / "client-home";
    fs::create_directories(home / ".config");
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                                           {"TMPDIR", "/tmp"},
                                           {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> args{
        "--id=" + host_->id(),
        "--password=" + std::string(kHostPassword),
        "--rendezvous=" + rendezvous_->address("rendezvous"),
        "--key=" + rendezvous_->key(),
        "--relay=" + rendezvous_->address("relay"),
        "--seconds=300",
        "--forward=" + std::to_string(free_port()) + ":127.0.0.1:" + std::to_string(echo_->port())};
    if (!multiplex) args.push_back("--forward-mux=N");
    client_ = std::make_unique<HeadlessProcess>(args, env, home_->root() / "forward-out.jsonl",
                                                home_->root() / "client-log.txt");
    ASSERT_TRUE(client_->started());
    auto listening =
        client_->wait_line([](const json& j) { return is_event(j, "listening"); }, 30s);
    ASSERT_TRUE(listening) << diagnostics();
    local_port_ = (*listening)["port"].get<std::uint16_t>();
  }

  std::vector<json> msgboxes() {
    std::vector<json> out;
    for (const auto& j : client_->lines())
      if (is_event(j, "msgbox")) out.push_back(j);
    return out;
  }

  std::string diagnostics() {
    std::string text = "host:\n" + (host_ ? host_->notes() : std::string());
    if (client_)
      text += "client:\n" + client_->text() + "\nclient log:\n" +
              read_text(home_->root() / "client-log.txt");
    return text;
  }

  std::optional<test_rendezvous::TestRendezvousProcess> rendezvous_;
  std::unique_ptr<ScriptedForwardHost> host_;
  std::optional<test_support::EchoTarget> echo_;
  std::unique_ptr<HeadlessProcess> client_;
  std::uint16_t local_port_ = 0;
};

}  // namespace

namespace scripted_host {
void PrintTo(LoginAnswer answer, std::ostream* out) {
  *out << (answer == LoginAnswer::kLegacyNoFeatures ? "no features" : "port_forward_mux false");
}
}  // namespace scripted_host

namespace {

class LegacyPeerTest : public LegacyForwardTest,
                       public ::testing::WithParamInterface<LoginAnswer> {};

// The first connection sends 300,000 bytes while the host holds its answer, so that they are
// all sent during the login; they reach the target first, then what the client sends after the
// login, every byte once and in order. The second connection is logged in classically.
TEST_P(LegacyPeerTest, EveryConnectionIsBridgedClassicallyAndSealed) {
  const fs::path record = home_->root() / "relay-record.bin";
  start(GetParam(), {"--relay-record=" + record.string()});
  if (HasFatalFailure()) return;
  host_->hold_answers();
  forward();
  if (HasFatalFailure()) return;

  LocalClient first;
  ASSERT_TRUE(first.connect(local_port_));
  const std::string marker = "PLAINTEXT-MARKER-5d81e0-through-the-legacy-forward";
  const std::string during = marker + pattern(300'000 - marker.size(), 'a');
  auto written = std::async(std::launch::async, [&] { return first.write(during); });
  const bool login_came = host_->wait_logins(1, 60s);
  if (!login_came || written.wait_for(60s) != std::future_status::ready) first.cut();
  ASSERT_TRUE(login_came) << diagnostics();
  ASSERT_TRUE(written.get()) << diagnostics();
  host_->release_answers();
  ASSERT_TRUE(host_->wait_logins(1, 60s, [](const LoginSeen& s) { return s.answered; }))
      << diagnostics();
  const std::string after = marker + "-AFTER-THE-LOGIN-" + pattern(100'000, 'K');
  ASSERT_TRUE(first.write(after));
  EXPECT_TRUE(first.read(during.size() + after.size()) == during + after) << diagnostics();

  LocalClient second;
  ASSERT_TRUE(second.connect(local_port_));
  ASSERT_TRUE(second.write("second connection"));
  EXPECT_EQ(second.read(17), "second connection") << diagnostics();

  const auto logins = host_->logins();
  ASSERT_EQ(logins.size(), 2u) << diagnostics();
  for (std::size_t i = 0; i < logins.size(); ++i) {
    SCOPED_TRACE(i);
    const LoginSeen& s = logins[i];
    EXPECT_TRUE(s.keyed);
    EXPECT_TRUE(s.password_ok);
    EXPECT_TRUE(s.port_forward);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, echo_->port());
    // Only the first login asks for the multiplexed forward; the peer is not asked again.
    EXPECT_EQ(s.multiplex, i == 0);
    // Every frame opened with the session key: nothing went in the clear after the login.
    EXPECT_EQ(s.unopened, 0u);
  }
  EXPECT_EQ(logins[0].to_target, during.size() + after.size());
  EXPECT_EQ(logins[1].to_target, 17u);
  EXPECT_TRUE(msgboxes().empty()) << diagnostics();
  // Both ways across the relay, and none of it in the clear.
  const std::string carried = read_text(record);
  EXPECT_GT(carried.size(), 2 * (during.size() + after.size()));
  EXPECT_EQ(carried.find("PLAINTEXT-MARKER"), std::string::npos);

  client_->send({{"type", "close"}});
  EXPECT_TRUE(client_->wait_line([](const json& j) { return is_event(j, "forward-end"); }, 30s))
      << diagnostics();
  EXPECT_TRUE(host_->wait_logins(1, 30s, [](const LoginSeen& s) {
    return s.peer_closed.has_value();
  })) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(PeerInformation, LegacyPeerTest,
                         ::testing::Values(LoginAnswer::kLegacyNoFeatures,
                                           LoginAnswer::kLegacyMuxOff),
                         [](const auto& info) {
                           return info.param == LoginAnswer::kLegacyNoFeatures ? "NoFeatures"
                                                                               : "MuxOff";
                         });

// A login the host does not answer: the error it ends with, shown once; the session and the local
// connection are closed, and the next connection logs in afresh (the tunnel set-up is tried
// again when the forward multiplexes).
struct UnansweredCase {
  const char* name;
  LoginAnswer answer;
  bool multiplex;
  const char* text;
  // The least time from the login request to the end.
  std::chrono::seconds waited;
};

void PrintTo(const UnansweredCase& c, std::ostream* out) { *out << c.name; }

class UnansweredLoginTest : public LegacyForwardTest,
                            public ::testing::WithParamInterface<UnansweredCase> {};

// "Timeout": nothing came from the host after its challenge while the local client and the user
// stayed quiet, for 18 s after the login's last pass (the login request went out a little before
// the host read it, so a little less is allowed, never much less).
TEST_P(UnansweredLoginTest, EndsTheLoginWithItsErrorAndTheNextConnectionTriesAgain) {
  const UnansweredCase& c = GetParam();
  start(c.answer);
  if (HasFatalFailure()) return;
  forward(c.multiplex);
  if (HasFatalFailure()) return;

  LocalClient quiet;
  ASSERT_TRUE(quiet.connect(local_port_));
  ASSERT_TRUE(host_->wait_logins(1, 60s)) << diagnostics();
  const auto login_at = host_->logins()[0].at;
  EXPECT_EQ(host_->logins()[0].multiplex, c.multiplex);
  auto box = client_->wait_line([](const json& j) { return is_event(j, "msgbox"); }, 90s);
  const auto shown_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(box) << diagnostics();
  EXPECT_EQ((*box)["type"], "error");
  EXPECT_EQ((*box)["text"], c.text);
  EXPECT_GE(shown_at - login_at, c.waited);
  ASSERT_TRUE(host_->wait_logins(1, 30s, [](const LoginSeen& s) {
    return s.peer_closed.has_value();
  })) << diagnostics();
  EXPECT_GE(*host_->logins()[0].peer_closed - login_at, c.waited);
  EXPECT_TRUE(quiet.ended());

  LocalClient next;
  ASSERT_TRUE(next.connect(local_port_));
  const bool multiplex = c.multiplex;
  EXPECT_TRUE(host_->wait_logins(2, 60s, [multiplex](const LoginSeen& s) {
    return s.multiplex == multiplex;
  })) << diagnostics();
  // The second login is still waiting (the closing host ends it at once, with a box of its own).
  if (c.answer == LoginAnswer::kSilent) {
    EXPECT_EQ(msgboxes().size(), 1u) << diagnostics();
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, UnansweredLoginTest,
                         ::testing::Values(UnansweredCase{"SilentMultiplexed", LoginAnswer::kSilent,
                                                          true, "Timeout", 17s},
                                           UnansweredCase{"SilentClassic", LoginAnswer::kSilent,
                                                          false, "Timeout", 17s},
                                           UnansweredCase{"ClosedMultiplexed", LoginAnswer::kClose,
                                                          true, "Reset by the peer", 0s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
