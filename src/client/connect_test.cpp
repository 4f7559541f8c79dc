// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/client/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/socket_addr.h"
#include "libs/vqz_common/transport/socket_connection.h"
#include "libs/vqz_common/transport/stream_threads_test_support.h"
#include "src/client/connect_session.h"
#include "src/client/head_start.h"
#include "src/client/interfaces/fake_webrtc.h"
#include "src/client/relay_connection.h"
#include "src/client/relay_request.h"
#include "src/client/server_choice.h"
#include "src/client/session.h"
#include "src/common/nat_test_probe.h"
#include "src/common/startup/relay_settings.h"
#include "src/common/udp_punch.h"
#include "src/kcp_stream/kcp_stream.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_locale.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace libquorvane::client {
namespace {

using test_rendezvous::TestRendezvousProcess;
using vqz_common::log::LogCapture;
using namespace std::chrono_literals;

using test_support::run;

// The waits for ID-server answers on a virtual clock: an answer that comes within a short real
// grace is handed on at once; otherwise the whole time-out passes on the clock.
// The program's server choice with the incoming-only switch and the local server's answer
// scripted.
struct ScriptedServers : ConfiguredConnectServers {
  std::function<bool()> incoming = [] { return false; };
  std::function<asio::awaitable<std::optional<std::string>>()> configured;
  bool incoming_only() override { return incoming(); }
  asio::awaitable<std::optional<std::string>> configured_servers() override { return configured(); }
};

// The host's punch sockets, either of them scripted.
struct ScriptedPunches : HostPunchSockets {
  std::function<asio::awaitable<std::optional<UdpPunch>>(std::string server)> udp;
  std::function<asio::awaitable<std::optional<Ipv6Punch>>()> ipv6;
  asio::awaitable<std::optional<UdpPunch>> udp_punch(std::string server) override {
    return udp ? udp(std::move(server)) : HostPunchSockets::udp_punch(std::move(server));
  }
  asio::awaitable<std::optional<Ipv6Punch>> ipv6_punch() override {
    return ipv6 ? ipv6() : HostPunchSockets::ipv6_punch();
  }
};

struct VirtualWaits {
  base::FakeClock clock;
  std::mutex mutex;
  // (virtual start in ms, time-out asked for) of every wait.
  std::vector<std::pair<std::int64_t, std::uint64_t>> waits;
  // Long enough for an answer from a loaded machine (a late answer would count as silence and
  // bring a second request).
  std::chrono::milliseconds grace{1500};

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch())
        .count();
  }
};

asio::awaitable<std::optional<vqz::RendezvousMessage>> virtual_next_reply(VirtualWaits* w,
                                                                          FramedStream& stream,
                                                                          std::uint64_t ms) {
  {
    std::lock_guard lock(w->mutex);
    w->waits.emplace_back(w->now_ms(), ms);
  }
  const auto real = std::min<std::uint64_t>(ms, w->grace.count());
  auto msg = co_await common::next_non_key_exchange_message(stream, real);
  if (!msg) w->clock.advance(std::chrono::milliseconds(ms));
  co_return msg;
}

// Options from a table, the layered and the local ones alike; a punch switch not in it is off.
// The table is read at each question (tests change it after handing it in).
class TableOptions final : public ConnectOptions {
 public:
  explicit TableOptions(const std::map<std::string, std::string>& values, bool proxy = false)
      : values_(values), proxy_(proxy) {}
  std::string option(std::string_view key) override {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::string() : it->second;
  }
  std::string normalized_option(std::string_view key) override {
    std::string value = option(key);
    return value.empty() ? std::string("N") : value;
  }
  std::string local_option(std::string_view key) override { return option(key); }
  bool has_proxy() override { return proxy_; }

 private:
  const std::map<std::string, std::string>& values_;
  bool proxy_;
};

struct HandshakeCall {
  std::string peer_id;
  std::size_t identity_size = 0;
  std::string licence_key;
};

class ConnectTest : public vqz_common::config::testing::ConfigFixture {
 protected:
  void start(std::vector<std::string> args) {
    auto server = TestRendezvousProcess::start(std::move(args));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    request_.peer_id = "123456789";
    request_.server = server_.address("rendezvous");
    request_.licence_key = server_.key();
  }

  // The ID server's answer to a relay request (or its silence) as the run reports it.
  std::string at_id_server(std::string_view text) const {
    return std::string(text) + " (relay request to the ID server " + request_.server + ")";
  }

  // The links' security of the fixture: the ID server's answers on the virtual clock (each one
  // passed to `adjust` first when set) and a handshake that records its call and fails as
  // `handshake_error_` and `handshake_failures_` say; with `identity_handshake` the peer's key is
  // the identity the ID server vouched for and nothing is recorded, with `real_handshake` the
  // build's handshake runs. The key exchange with the ID server is the build's.
  class FixtureSecurity final : public KeyExchangeSecurity {
   public:
    explicit FixtureSecurity(ConnectTest& test)
        : KeyExchangeSecurity(vqz_common::transport::test_stream_threads()), test_(test) {}
    std::function<void(vqz::RendezvousMessage&)> adjust;
    bool identity_handshake = false;
    bool real_handshake = false;

    asio::awaitable<std::optional<vqz::RendezvousMessage>> next_reply(
        FramedStream& stream, std::uint64_t timeout_ms) override {
      auto msg = co_await virtual_next_reply(&test_.waits_, stream, timeout_ms);
      if (msg && adjust) adjust(*msg);
      co_return msg;
    }
    asio::awaitable<base::Result<std::vector<std::uint8_t>>> handshake(
        std::string id, std::vector<std::uint8_t> identity, std::string key,
        FramedStream& stream) override {
      if (real_handshake) {
        co_return co_await KeyExchangeSecurity::handshake(std::move(id), std::move(identity),
                                                          std::move(key), stream);
      }
      if (identity_handshake) co_return identity;
      test_.handshakes_.push_back({id, identity.size(), key});
      if (!test_.handshake_error_.empty() && test_.handshake_failures_ != 0) {
        if (test_.handshake_failures_ > 0) --test_.handshake_failures_;
        co_return base::make_error(test_.handshake_error_);
      }
      co_return std::vector<std::uint8_t>(32, 5);
    }

   private:
    ConnectTest& test_;
  };
  static FixtureSecurity& security(ConnectEnv& e) {
    return static_cast<FixtureSecurity&>(*e.security);
  }

  // The local server: it answers `nat_type_` and counts the questions and server tests; a quiet
  // one (for runs on several threads) answers 0 and counts nothing.
  class FixtureLocalServer final : public LocalServer {
   public:
    explicit FixtureLocalServer(ConnectTest* test) : test_(test) {}
    asio::awaitable<std::int32_t> nat_type() override {
      if (!test_) co_return 0;
      ++test_->nat_questions_;
      co_return test_->nat_type_;
    }
    void test_servers() override {
      if (test_) ++test_->server_tests_;
    }

   private:
    ConnectTest* test_;
  };

  // The run's surroundings: the virtual clock, options from `options_`, the counting local
  // server, the relay of the test server under a name of its own (so that what was proposed
  // differs from what the build names), and a handshake that records its call.
  ConnectEnv env() {
    ConnectEnv e;
    e.clock = &waits_.clock;
    e.connector = &connector_;
    e.security = std::make_shared<FixtureSecurity>(*this);
    e.local_server = std::make_shared<FixtureLocalServer>(this);
    e.options = std::make_shared<TableOptions>(options_);
    e.relay_server = "localhost:" + std::to_string(server_.port("relay"));
    return e;
  }

  // The run's result without its stream, which is closed while its runtime still exists.
  struct Connected {
    std::string label;
    bool direct = false;
    std::vector<std::uint8_t> peer_pk;
    std::int32_t peer_nat_type = 0;
  };
  static asio::awaitable<base::Result<Connected>> summarised(
      asio::awaitable<base::Result<ConnectResult>> run) {
    auto result = co_await std::move(run);
    if (!result) co_return std::unexpected(result.error());
    result->stream.close();
    co_return Connected{result->label, result->direct, result->peer_pk, result->peer_nat_type};
  }
  base::Result<Connected> connect() {
    return run(summarised(client_connect(request_, lc_, env())));
  }

  // The event lines that begin with `prefix`, after the run.
  std::vector<std::string> events(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& line : server_.events(300ms)) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  // The events that start with `prefix` once `n` of them have come, or all there are after 10 s:
  // for a request the client need not wait for (a run that lost the race).
  std::vector<std::string> events(std::string_view prefix, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto seen = events(prefix);
    while (seen.size() < n && std::chrono::steady_clock::now() < deadline) seen = events(prefix);
    return seen;
  }

  static std::string field(const std::string& line, std::string_view name) {
    const std::string key = std::string(name) + "=";
    auto at = line.find(" " + key);
    if (at == std::string::npos) return "<none>";
    at += key.size() + 1;
    return line.substr(at, line.find(' ', at) - at);
  }

  TestRendezvousProcess server_;
  const vqz_common::transport::Connector connector_;
  ConnectRequest request_;
  SharedLoginConfig lc_ = std::make_shared<LoginConfigCell>();
  VirtualWaits waits_;
  std::vector<HandshakeCall> handshakes_;
  std::string handshake_error_;
  // How many handshakes fail with the error (-1: all).
  int handshake_failures_ = -1;
  std::map<std::string, std::string> options_;
  std::int32_t nat_type_ = 0;
  int nat_questions_ = 0;
  int server_tests_ = 0;
};

TEST_F(ConnectTest, ASilentServerGetsThreeRequestsWaitedForThreeSixAndNineSeconds) {
  start({"--punch-answer=silent"});
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kNoRendezvousAnswer);
  EXPECT_EQ(events("punch-fields").size(), 3u);
  const std::vector<std::pair<std::int64_t, std::uint64_t>> expected = {
      {0, 3000}, {3000, 6000}, {9000, 9000}};
  EXPECT_EQ(waits_.waits, expected);
  EXPECT_TRUE(handshakes_.empty());
}

TEST_F(ConnectTest, AnswersWithoutAnAddressEndTheRunWithTheirText) {
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"failure:0", "ID does not exist"},
      {"failure:1", "other punch hole failure"},
      {"failure:2", "Remote desktop is offline"},
      {"failure:3", "Key mismatch"},
      {"failure:4", "Key overuse"},
      {"failure:7", "other punch hole failure"},
      // The server's own text wins over every failure value.
      {"other-failure:Der Dienst ist voll", "Der Dienst ist voll"},
      // 17 address bytes decode to port 0: no peer.
      {"addr17", kNoRendezvousAnswer},
      // The peer asks for the relay itself and refuses, or names no meeting.
      {"relay-refused:Nicht erlaubt", "Nicht erlaubt"},
      {"relay-no-uuid", kNoRendezvousAnswer},
      // Forced relay drops the direct stream; with no relay there is nothing left.
      {"answer-no-relay", kNoDirectConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    start({std::string("--punch-answer=") + c.mode});
    waits_.waits.clear();
    auto result = connect();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // One request: the answer ended the attempts.
    EXPECT_EQ(events("punch-fields").size(), 1u);
    EXPECT_TRUE(events("relay-fields").empty());
    EXPECT_TRUE(handshakes_.empty());
  }
}

TEST_F(ConnectTest, TheRelayPathRequestsAndJoinsTheBuiltInRelay) {
  start({"--punch-answer=answer", "--relay-answer=accept", "--punch-nat=2"});
  request_.token = "access-token";
  request_.conn_type = vqz::ConnType::FILE_TRANSFER;
  LogCapture::get().take();
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "Relay");
  {
    const auto logs = LogCapture::get().take();
    EXPECT_EQ(
        LogCapture::count(logs, "#1 TCP punch attempt with " + request_.server + ", id: 123456789"),
        1u);
    EXPECT_EQ(LogCapture::count(logs, "#1 request relay attempt, id: 123456789, uuid: "), 1u);
    EXPECT_EQ(LogCapture::count(logs, "used to establish Relay connection"), 1u);
    EXPECT_EQ(LogCapture::count(logs, "peer address: "), 1u);
  }
  EXPECT_FALSE(result->direct);
  EXPECT_EQ(result->peer_pk, std::vector<std::uint8_t>(32, 5));
  EXPECT_EQ(result->peer_nat_type, 2);
  EXPECT_EQ(lc_->read([](const SessionLoginConfig& c) { return c.direct; }),
            std::optional<bool>(false));
  // NAT type 2 is sent without asking the local server.
  EXPECT_EQ(nat_questions_, 0);

  // The punch request as the server saw it: relay forced, NAT type 2, the version, sealed
  // because it carries a token.
  auto punches = events("punch-fields");
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(field(punches[0], "nat_type"), "2");
  EXPECT_EQ(field(punches[0], "force_relay"), "1");
  EXPECT_EQ(field(punches[0], "version"), "1.5.1");
  EXPECT_EQ(field(punches[0], "conn_type"), "1");
  EXPECT_EQ(field(punches[0], "token"), "set");
  EXPECT_EQ(field(punches[0], "secured"), "1");
  EXPECT_EQ(field(punches[0], "udp_port"), "0");

  // The relay request names the build's relay, not the proposed one, and is secure because the
  // answer vouched for the peer.
  auto relays = events("relay-fields");
  ASSERT_EQ(relays.size(), 1u);
  const std::string built_in = "localhost:" + std::to_string(server_.port("relay"));
  EXPECT_EQ(field(relays[0], "relay_server"), built_in);
  EXPECT_EQ(field(relays[0], "secure"), "1");
  EXPECT_EQ(field(relays[0], "secured"), "1");
  EXPECT_EQ(field(relays[0], "token"), "set");

  // At the relay: the same uuid, `secure` false, no relay server and no token.
  auto first = events("relay-first");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].substr(12, 36), field(relays[0], "uuid"));
  EXPECT_EQ(field(first[0], "secure"), "0");
  EXPECT_EQ(field(first[0], "relay_server"), "-");
  EXPECT_EQ(field(first[0], "token"), "-");
  EXPECT_EQ(field(first[0], "licence_key"), "set");
  EXPECT_EQ(field(first[0], "conn_type"), "1");

  ASSERT_EQ(handshakes_.size(), 1u);
  EXPECT_EQ(handshakes_[0].peer_id, "123456789");
  EXPECT_GT(handshakes_[0].identity_size, 64u);
  EXPECT_EQ(handshakes_[0].licence_key, server_.key());
}

TEST_F(ConnectTest, WithoutTokenTheLinkStaysAsItIsAndTheRelayRequestIsNotSecure) {
  start({"--punch-answer=answer", "--relay-answer=accept", "--identity=none"});
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message();
  auto punches = events("punch-fields");
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(field(punches[0], "secured"), "0");
  EXPECT_EQ(field(punches[0], "token"), "-");
  auto relays = events("relay-fields");
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(field(relays[0], "secured"), "0");
  // No identity vouched for: the request does not ask for a secure relay.
  EXPECT_EQ(field(relays[0], "secure"), "0");
}

TEST_F(ConnectTest, TheProgramsHandshakeRefusesAnIdentityTheServerDidNotVouchFor) {
  struct Case {
    const char* identity;
    const char* error;  // the whole text, or only its start when it ends in ": "
  };
  const Case cases[] = {
      {"none", "Handshake failed: no signed identity from rendezvous server"},
      {"unsigned", "Handshake failed: "},
      {"wrong-key", "Handshake failed: "},
      {"other-id", "Handshake failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    start({"--punch-answer=answer", "--relay-answer=accept",
           std::string("--identity=") + c.identity});
    auto e = env();
    security(e).real_handshake = true;
    auto result = run(summarised(client_connect(request_, lc_, e)));
    ASSERT_FALSE(result);
    const std::string error(c.error);
    if (error.ends_with(": ")) {
      EXPECT_TRUE(result.error().message().starts_with(error)) << result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), error);
    }
    EXPECT_EQ(events("relay-first").size(), 1u);
  }
}

TEST_F(ConnectTest, NoTokenCrossesALinkTheServerDidNotSecure) {
  // The server opens with another message instead of the key exchange.
  start({"--kx=register-first", "--punch-answer=answer", "--relay-answer=accept"});
  request_.token = "access-token";
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), common::kNoKeyExchangeError);
  EXPECT_TRUE(events("punch-fields").empty());

  // A switch code alone is held to the same rule.
  start({"--kx=register-first", "--punch-answer=answer"});
  request_.token.clear();
  request_.switch_uuid = {1, 2, 3};
  result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), common::kNoKeyExchangeError);
  EXPECT_TRUE(events("punch-fields").empty());

  // Without a server key nothing can vouch for the link: a token does not go out.
  start({"--punch-answer=answer"});
  request_.switch_uuid.clear();
  request_.token = "access-token";
  request_.licence_key.clear();
  result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Handshake failed: invalid public key from rendezvous server");
  EXPECT_TRUE(events("punch-fields").empty());

  // Over WebSocket no exchange runs: a plain ws:// link takes no token either.
  start({"--punch-answer=answer"});
  request_.token = "access-token";
  options_["allow-websocket"] = "Y";
  result = connect();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find(common::kNoKeyExchangeError), std::string::npos)
      << result.error().message();
}

TEST_F(ConnectTest, ARelayRequestThatIsNeverAnsweredTimesOutAfterThreeAttempts) {
  start({"--punch-answer=answer", "--relay-answer=silent"});
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Failed to connect via relay server: " + at_id_server("Timeout"));
  auto relays = events("relay-fields");
  ASSERT_EQ(relays.size(), 3u);
  // A new uuid per attempt, each waited for 18 s.
  std::set<std::string> uuids;
  for (const auto& line : relays) uuids.insert(field(line, "uuid"));
  EXPECT_EQ(uuids.size(), 3u);
  ASSERT_EQ(waits_.waits.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(waits_.waits[i].second, 18000u);
  EXPECT_EQ(lc_->read([](const SessionLoginConfig& c) { return c.direct; }),
            std::optional<bool>(false));
  EXPECT_TRUE(events("relay-first").empty());
}

TEST_F(ConnectTest, ATcpWinnerStaysOnlyWhenTheRelayIsNotForced) {
  // The peer's address answers TCP (the kernel completes the connect for the listener).
  asio::io_context io;
  asio::ip::tcp::acceptor peer(io, {asio::ip::address_v4::loopback(), 0});
  peer.non_blocking(true);
  const std::string addr = "--punch-addr=127.0.0.1:" + std::to_string(peer.local_endpoint().port());
  // Whether a connect to the peer's address is waiting in its queue (taken from it).
  const auto connected_to_peer = [&] {
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    peer.accept(socket, error);
    return !error;
  };

  // Forced: no TCP connect is tried (its stream could not stay), the relay is asked for at once.
  start({"--punch-answer=answer", "--relay-answer=accept", addr});
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "Relay");
  EXPECT_FALSE(result->direct);
  EXPECT_EQ(events("relay-fields").size(), 1u);
  EXPECT_FALSE(connected_to_peer());

  // Not forced (no session of this build): the TCP stream is the result.
  start({"--punch-answer=answer", "--relay-answer=accept", addr});
  lc_->write([](SessionLoginConfig& c) { c.relay_only = false; });
  handshakes_.clear();
  result = connect();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "TCP");
  EXPECT_TRUE(result->direct);
  EXPECT_EQ(lc_->read([](const SessionLoginConfig& c) { return c.direct; }),
            std::optional<bool>(true));
  EXPECT_EQ(handshakes_.size(), 1u);
  EXPECT_TRUE(events("relay-fields").empty());
  EXPECT_TRUE(connected_to_peer());
  auto punches = events("punch-fields");
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(field(punches[0], "force_relay"), "0");
  EXPECT_EQ(field(punches[0], "nat_type"), "0");
  EXPECT_EQ(nat_questions_, 1);
}

TEST_F(ConnectTest, ManyRunsOnSeveralThreadsEachJoinTheRelayUnderTheirOwnUuid) {
  start({"--punch-answer=answer", "--relay-answer=accept", "--max-seconds=120"});
  constexpr int kThreads = 4;
  constexpr int kRuns = 100;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> connected{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        ConnectEnv e = env();
        // Each thread answers its own handshakes.
        security(e).identity_handshake = true;
        e.local_server = std::make_shared<FixtureLocalServer>(nullptr);
        ConnectRequest request = request_;
        request.peer_id = std::to_string(100000000 + t * 1000 + i);
        auto lc = std::make_shared<LoginConfigCell>();
        auto result = run(summarised(client_connect(request, lc, e)));
        std::lock_guard lock(mutex);
        if (!result) {
          failures.push_back(request.peer_id + ": " + result.error().message());
        } else if (result->label != "Relay") {
          failures.push_back(request.peer_id + ": " + result->label);
        } else {
          ++connected;
        }
      }
      ++finished;
    });
  }
  // The server's report lines are read meanwhile, so that its output never fills up.
  while (finished.load() < kThreads) server_.events(20ms);
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(connected.load(), kThreads * kRuns);
  // Every relay link came with the uuid its own request named.
  std::set<std::string> requested;
  for (const auto& line : events("relay-fields")) requested.insert(field(line, "uuid"));
  std::set<std::string> joined;
  for (const auto& line : events("relay-first")) joined.insert(line.substr(12, 36));
  EXPECT_EQ(requested.size(), static_cast<std::size_t>(kThreads * kRuns));
  EXPECT_EQ(joined, requested);
}

TEST_F(ConnectTest, ARelayRefusalEndsTheRequestAtOnce) {
  start({"--punch-answer=answer", "--relay-answer=refuse:Remote desktop is offline"});
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Failed to connect via relay server: " + at_id_server("Remote desktop is offline"));
  EXPECT_EQ(events("relay-fields").size(), 1u);
}

// With the ID server of the user's choice the relay dialled is still the build's (here the
// test's): a relay that cannot be reached is named, and the ID server that accepted the request
// is not blamed.
TEST_F(ConnectTest, AnUnreachableRelayBehindACustomIdServerIsTheOneNamed) {
  start({"--punch-answer=answer", "--relay-answer=accept"});
  const vqz_common::transport::testing::ClosedPort closed;
  const std::string relay = "127.0.0.1:" + std::to_string(closed.port());
  ConnectEnv e = env();
  e.relay_server = relay;
  auto result = run(summarised(client_connect(request_, lc_, e)));
  ASSERT_FALSE(result);
  const std::string text = result.error().message();
  EXPECT_TRUE(
      text.starts_with("Failed to connect via relay server: Failed to connect to relay "
                       "server: " +
                       relay + ": "))
      << text;
  EXPECT_EQ(text.find(request_.server), std::string::npos) << text;
  EXPECT_EQ(events("relay-fields").size(), 1u);
}

// The relay request's first link is made while the punch request is answered, and each
// attempt's relay connection while that attempt is answered: used, or closed unused when the run
// ends without them. Counted by connects per target; every ID-server link ends closed.
TEST_F(ConnectTest, LinksMadeAheadAreUsedWhenFreshAndClosedOtherwise) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // nullptr: connected; the ID server's refusal of the relay when it has both
    int id_server_connects;
    int relay_connects;
  };
  const std::vector<Case> cases = {
      {"answered", {"--punch-answer=answer", "--relay-answer=accept"}, nullptr, 2, 1},
      {"no peer", {"--punch-answer=failure:0"}, "ID does not exist", 2, 0},
      {"the relay refused",
       {"--punch-answer=answer", "--relay-answer=refuse:Nicht erlaubt"},
       "Nicht erlaubt",
       2,
       1},
      {"the peer asked for the relay", {"--punch-answer=relay-response"}, nullptr, 2, 1},
  };
  for (const bool token : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (token ? ", with a token" : ""));
      start(c.args);
      request_.token = token ? "access-token" : "";
      std::mutex mutex;
      std::map<std::string, int> connects;
      vqz_common::transport::ConnectTransports counted;
      counted.websocket_url = [&](std::string_view target) {
        std::lock_guard lock(mutex);
        ++connects[std::string(target)];
        return std::string(target);
      };
      const vqz_common::transport::Connector connector(std::move(counted));
      ConnectEnv e = env();
      e.connector = &connector;
      auto result = run(summarised(client_connect(request_, lc_, e)));
      if (c.error) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  c.relay_connects ? "Failed to connect via relay server: " + at_id_server(c.error)
                                   : std::string(c.error));
      } else {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->label, "Relay");
      }
      const std::string relay = "localhost:" + std::to_string(server_.port("relay"));
      EXPECT_EQ(connects[request_.server], c.id_server_connects);
      EXPECT_EQ(connects[relay], c.relay_connects);
      // The relay request went over a link secured like the first one, whichever link it was.
      for (const auto& line : events("relay-fields")) {
        EXPECT_EQ(field(line, "secured"), token ? "1" : "0");
      }
      // A link cancelled before its connect went out never reached the server.
      const std::size_t accepted = server_.count_events("accept main", 300ms);
      EXPECT_GE(accepted, 1u);
      for (std::size_t i = 0; i < accepted; ++i) {
        EXPECT_TRUE(server_.wait_event("closed main", 30s)) << "link " << i << " left open";
      }
    }
  }
}

// A first link that waited ready longer than a server may keep a silent connection is closed,
// and the first attempt makes a new one.
TEST_F(ConnectTest, AFirstLinkThatWaitedTooLongIsMadeAgain) {
  struct Case {
    std::uint64_t waited_ms;
    int id_server_connects;
  };
  for (const Case c :
       {Case{0, 1}, Case{kLinkAheadMaxIdleMs, 1}, Case{kLinkAheadMaxIdleMs + 1, 2}}) {
    SCOPED_TRACE(c.waited_ms);
    start({"--punch-answer=answer", "--relay-answer=accept"});
    int connects = 0;
    vqz_common::transport::ConnectTransports counted;
    counted.websocket_url = [&](std::string_view target) {
      connects += target == request_.server ? 1 : 0;
      return std::string(target);
    };
    const vqz_common::transport::Connector connector(std::move(counted));
    ConnectEnv e = env();
    e.connector = &connector;
    RelayRequestInputs in;
    in.peer_id = request_.peer_id;
    in.rendezvous_server = request_.server;
    in.licence_key = request_.licence_key;
    in.token = "access-token";
    auto attempt = [&]() -> asio::awaitable<base::Result<FramedStream>> {
      HeadStart<FramedStream> first;
      first.start(
          co_await asio::this_coro::executor, [&] { return open_relay_request_link(in, e); },
          [](FramedStream& unused) { unused.close(); }, waits_.clock);
      // Ready within a generous bound, then left waiting on the virtual clock.
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (int i = 0; i < 30000 && !first.ready(); ++i) {
        tick.expires_after(1ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(first.ready());
      waits_.clock.advance(std::chrono::milliseconds(c.waited_ms));
      auto relayed = co_await request_relay(in, e, &first);
      if (relayed) relayed->close();
      co_return relayed;
    };
    auto relayed = run(attempt());
    ASSERT_TRUE(relayed) << relayed.error().message();
    EXPECT_EQ(connects, c.id_server_connects);
    auto relays = events("relay-fields");
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(field(relays[0], "secured"), "1");
    for (int i = 0; i < c.id_server_connects; ++i) {
      EXPECT_TRUE(server_.wait_event("accept main", 30s));
      EXPECT_TRUE(server_.wait_event("closed main", 30s)) << "link " << i << " left open";
    }
  }
}

TEST_F(ConnectTest, ARelayResponseDuringTheAttemptsJoinsTheRelayUnderItsUuid) {
  start({"--punch-answer=relay-response"});
  auto result = connect();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "Relay");
  EXPECT_FALSE(result->direct);
  auto scripted = events("scripted-relay");
  auto first = events("relay-first");
  ASSERT_EQ(scripted.size(), 1u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(field(scripted[0], "uuid"), first[0].substr(12, 36));
  EXPECT_EQ(field(first[0], "secure"), "0");
  // No relay request of our own: the peer already asked for one.
  EXPECT_TRUE(events("relay-fields").empty());
  ASSERT_EQ(handshakes_.size(), 1u);
  EXPECT_GT(handshakes_[0].identity_size, 64u);
}

TEST_F(ConnectTest, UnexpectedMessagesAreLoggedAndReadingGoesOn) {
  for (const char* mode : {"unexpected", "empty"}) {
    SCOPED_TRACE(mode);
    start({std::string("--punch-answer=") + mode, "--relay-answer=accept"});
    LogCapture::get().take();
    auto result = connect();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "Unexpected protobuf msg received"), 1u);
    EXPECT_EQ(events("punch-fields").size(), 1u);
  }
}

// An ID server (or whoever stands in for it before the key exchange) cannot make the link
// buffer frames of any size it likes: a frame over the answer limit ends the run unread.
TEST_F(ConnectTest, AnAnswerOverTheFrameLimitIsNotTaken) {
  start({"--punch-answer=oversized", "--relay-answer=accept"});
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_TRUE(handshakes_.empty());
  EXPECT_TRUE(events("relay-fields").empty());
}

TEST_F(ConnectTest, AFailedHandshakeEndsTheRunWithItsErrorAndMarksTheRelay) {
  start({"--punch-answer=answer", "--relay-answer=accept"});
  handshake_error_ = "Handshake failed: pk mismatch";
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Handshake failed: pk mismatch");
  EXPECT_EQ(lc_->read([](const SessionLoginConfig& c) { return c.direct; }),
            std::optional<bool>(false));
}

TEST_F(ConnectTest, AnUnreachableServerFallsBackToTheOthersAndAsksForAReTest) {
  start({"--punch-answer=failure:2"});
  const std::string working = request_.server;
  // A port nobody listens on: the relay port's neighbour is taken by nothing we started.
  request_.server = "127.0.0.1:1";
  request_.other_servers = {"127.0.0.1:2", working};
  request_.suppress_server_test = true;
  auto result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Remote desktop is offline");
  EXPECT_EQ(server_tests_, 1);

  request_.other_servers.clear();
  result = connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(server_tests_, 1);  // suppressed, and no alternative tried
}

// A run with a WebRTC offer from the recording transport; the data channel it hands out is one
// end of a socket pair.
class WebRtcConnectTest : public ConnectTest {
 protected:
  // Channels nobody took belong to this runtime: they go before it does.
  ~WebRtcConnectTest() override {
    request_.webrtc.reset();
    webrtc_.reset();
    peers_.clear();
  }
  void give_channel(std::string label = "WebRTC") {
    asio::local::stream_protocol::socket ours(io_);
    asio::local::stream_protocol::socket theirs(io_);
    asio::local::connect_pair(ours, theirs);
    peers_.push_back(std::move(theirs));
    webrtc_->add_connection(vqz_common::transport::make_tcp_framed_stream(
                                vqz_common::transport::AnyStream(std::move(ours)), {}),
                            std::move(label));
  }
  base::Result<Connected> connect_webrtc() {
    auto state = std::make_shared<WebRtcState>();
    state->port = webrtc_;
    state->offer = std::make_unique<interfaces::FakeWebRtc::Offer>(*webrtc_);
    request_.webrtc = state;
    io_.restart();
    auto future =
        asio::co_spawn(io_, summarised(client_connect(request_, lc_, env())), asio::use_future);
    io_.run();
    return future.get();
  }
  std::vector<std::string> calls_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& call : webrtc_->calls()) {
      if (call.starts_with(prefix)) out.push_back(call);
    }
    return out;
  }

  asio::io_context io_;
  std::vector<asio::local::stream_protocol::socket> peers_;
  std::shared_ptr<interfaces::FakeWebRtc> webrtc_ = std::make_shared<interfaces::FakeWebRtc>();
};

TEST_F(WebRtcConnectTest, AWebRtcWinnerStaysWithTheRelayForced) {
  start({"--punch-answer=answer", "--punch-webrtc-answer=sdp-answer", "--punch-nat=2",
         "--punch-ice=70", "--relay-answer=accept"});
  give_channel();
  options_["relay-fallback-delay"] = "30";
  auto result = connect_webrtc();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "WebRTC");
  EXPECT_TRUE(result->direct);
  EXPECT_EQ(lc_->read([](const SessionLoginConfig& c) { return c.direct; }),
            std::optional<bool>(true));
  // The offer went out over the sealed link, TCP was not punched beside it.
  auto punches = events("punch-fields");
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(field(punches[0], "offer"), "fake-offer");
  EXPECT_EQ(field(punches[0], "secured"), "1");
  EXPECT_TRUE(events("relay-fields").empty());
  // The answer, then the 64 newest candidates of this session in arrival order; the channel
  // waited max(1000 ms, 30 s).
  auto calls = webrtc_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls_starting("answer"), std::vector<std::string>{"answer sdp-answer"});
  auto candidates = calls_starting("candidate");
  ASSERT_EQ(candidates.size(), 64u);
  EXPECT_EQ(candidates.front(), "candidate cand-7");
  EXPECT_EQ(candidates.back(), "candidate cand-70");
  EXPECT_EQ(calls_starting("connect"), std::vector<std::string>{"connect 30000"});
  EXPECT_EQ(calls.back(), "after_handshake");
}

// Once the answer is applied the ID-server link carries this side's candidates, each under the
// offer's key, while the data channel comes up; the run's end stops the bridge.
TEST_F(WebRtcConnectTest, LocalCandidatesGoToTheIdServerWhileTheChannelOpens) {
  start({"--punch-answer=answer", "--punch-webrtc-answer=sdp-answer", "--relay-answer=accept"});
  give_channel();
  auto local = vqz_common::runtime::make_unbounded_channel<std::string>(io_.get_executor());
  local.sender.send(R"({"candidate":"candidate:1 1 udp 5 10.0.0.1 50000 typ relay"})");
  local.sender.send(R"({"candidate":"candidate:2 1 udp 4 10.0.0.1 50001 typ relay"})");
  webrtc_->set_local_candidates(std::move(local.receiver));
  // Taken means sent: the bridge finishes a send before it looks at its stop signal.
  webrtc_->hold_connect_until([&sender = local.sender] { return sender.size() == 0; });
  auto result = connect_webrtc();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "WebRTC");
  EXPECT_EQ(calls_starting("take_local_candidates").size(), 1u);
  std::vector<std::string> sent;
  for (const auto& line : events("ice ")) {
    EXPECT_EQ(field(line, "session_key"), "fake-key") << line;
    EXPECT_EQ(field(line, "id"), request_.peer_id) << line;
    EXPECT_TRUE(line.starts_with("ice secured ")) << line;
    sent.push_back(line.substr(line.find("candidate=")));
  }
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with(R"(candidate={"candidate":"candidate:1 1 udp)")) << sent[0];
  EXPECT_TRUE(sent[1].starts_with(R"(candidate={"candidate":"candidate:2 1 udp)")) << sent[1];
}

TEST_F(WebRtcConnectTest, AFailedWebRtcHandshakeFallsBackToTheRelay) {
  start({"--punch-answer=answer", "--punch-webrtc-answer=sdp-answer", "--relay-answer=accept"});
  give_channel();
  handshake_error_ = "Handshake failed: pk mismatch";
  handshake_failures_ = 1;
  auto result = connect_webrtc();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "Relay");
  EXPECT_FALSE(result->direct);
  EXPECT_EQ(handshakes_.size(), 2u);
  EXPECT_EQ(events("relay-first").size(), 1u);
  EXPECT_TRUE(calls_starting("after_handshake").empty());

  // The relay refuses as well.
  start(
      {"--punch-answer=answer", "--punch-webrtc-answer=sdp-answer", "--relay-answer=refuse:Nein"});
  give_channel();
  handshake_failures_ = 1;
  result = connect_webrtc();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "WebRTC secure failed (Handshake failed: pk mismatch); relay fallback also failed: " +
                at_id_server("Nein"));

  // Without a relay there is nothing to fall back to.
  start({"--punch-answer=answer-no-relay", "--punch-webrtc-answer=sdp-answer"});
  give_channel();
  handshake_failures_ = 1;
  result = connect_webrtc();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Handshake failed: pk mismatch");
  EXPECT_TRUE(events("relay-fields").empty());
}

// Every session here forces the relay, so a data channel through the TURN server is the
// WebRTC stream it gets: it stays, not direct, and its failed handshake falls back as well.
TEST_F(WebRtcConnectTest, WebRtcOverTurnStaysWithTheRelayForced) {
  start({"--punch-answer=answer", "--punch-webrtc-answer=sdp-answer", "--relay-answer=accept"});
  give_channel("WebRTC+Relay");
  // The capture is installed on its first use: before the connect, so that it hears its lines.
  LogCapture::get().take();
  auto result = connect_webrtc();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "WebRTC+Relay");
  EXPECT_FALSE(result->direct);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "used to establish WebRTC+Relay connection with ice punch"),
            1u);
  EXPECT_EQ(lc_->read([](const SessionLoginConfig& c) { return c.direct; }),
            std::optional<bool>(false));
  EXPECT_TRUE(events("relay-fields").empty());
  EXPECT_EQ(webrtc_->calls().back(), "after_handshake");

  start({"--punch-answer=answer", "--punch-webrtc-answer=sdp-answer", "--relay-answer=accept"});
  webrtc_->clear();
  give_channel("WebRTC+Relay");
  handshake_error_ = "WebRTC DTLS fingerprint not bound to peer identity (possible MITM)";
  handshake_failures_ = 1;
  LogCapture::get().take();
  result = connect_webrtc();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "Relay");
  EXPECT_FALSE(result->direct);
  EXPECT_EQ(events("relay-fields").size(), 1u);
  EXPECT_TRUE(calls_starting("after_handshake").empty());
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "WebRTC secure handshake failed (WebRTC DTLS fingerprint not bound "
                              "to peer identity (possible MITM)), falling back to relay"),
            1u);
}

TEST_F(WebRtcConnectTest, WithoutAnswerOrSealedSignallingThereIsNoWebRtcLeg) {
  // No answer from the server: the relay as always.
  start({"--punch-answer=answer", "--relay-answer=accept"});
  give_channel();
  auto result = connect_webrtc();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "Relay");
  EXPECT_TRUE(calls_starting("connect").empty());

  // A server that does not seal the link gets no offer: a fresh link, punched without WebRTC.
  start({"--kx=register-first", "--punch-answer=answer", "--punch-webrtc-answer=sdp-answer",
         "--relay-answer=accept"});
  webrtc_->clear();
  LogCapture::get().take();
  result = connect_webrtc();
  // That server opens every link with another message, which no relay request takes for its
  // answer.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Failed to connect via relay server: " + at_id_server("Timeout"));
  auto punches = events("punch-fields");
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(field(punches[0], "offer"), "-");
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "punching without WebRTC"), 1u);
  EXPECT_TRUE(calls_starting("answer").empty());
}

TEST_F(ConnectTest, AWebRtcSetUpThatFailsLeavesTheConnectWithoutWebRtc) {
  start({"--punch-answer=answer", "--relay-answer=accept"});
  auto webrtc = std::make_shared<interfaces::FakeWebRtc>();  // fails as the program's does
  options_["enable-webrtc"] = "Y";
  options_["ice-servers"] = "stun:stun.example, turn:turn.example";
  auto servers = std::make_shared<ScriptedServers>();
  servers->configured = [this]() -> asio::awaitable<std::optional<std::string>> {
    co_return server_.address("rendezvous");
  };
  ServerChoiceEnv choice;
  choice.servers = servers;
  choice.webrtc = webrtc;
  choice.connect = env();
  LogCapture::get().take();
  auto result = run(summarised(client_pick_rendezvous_transport(lc_, request_, choice)));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->label, "Relay");
  EXPECT_EQ(webrtc->calls(), std::vector<std::string>{"setup 18000 turn_only 1"});
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "WebRTC transport is not available"), 1u);
  auto punches = events("punch-fields");
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(field(punches[0], "offer"), "-");
}

TEST(ServerChoiceTables, AWebRtcOfferOnlyWithATurnServerWhenTurnIsRequired) {
  struct Case {
    bool enabled;
    bool proxy;
    bool turn_only;
    const char* ice;
    bool wanted;
  };
  const Case cases[] = {
      {true, false, true, "", false},
      {true, false, true, "stun:stun.example:3478", false},
      {true, false, true, "turn:turn.example:3478", true},
      {true, false, true, "turns:turn.example:5349", true},
      {true, false, true, R"(["stun:a", "turn:b"])", true},
      {true, false, true, "stun:a,turns:b", true},
      {true, false, true, "x-turn:b", false},
      {true, false, false, "", true},
      {true, true, false, "turn:b", false},
      {true, true, true, "turn:b", false},
      {false, false, false, "turn:b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webrtc_offer_wanted(c.enabled, c.proxy, c.turn_only, c.ice), c.wanted)
        << c.enabled << c.proxy << c.turn_only << " " << c.ice;
  }
}

TEST_F(ConnectTest, ASessionConnectsToItsPeerWithItsKindKeyAndToken) {
  start({"--punch-answer=answer", "--relay-answer=accept"});
  Session session;
  session.lc->write([](SessionLoginConfig& c) {
    c.id = "987654321";
    c.conn_type = kConnViewCamera;
  });
  auto servers = std::make_shared<ScriptedServers>();
  servers->configured = [this]() -> asio::awaitable<std::optional<std::string>> {
    co_return server_.address("rendezvous");
  };
  ServerChoiceEnv choice;
  choice.servers = servers;
  choice.connect = env();
  auto connect = session_client_connect(choice);
  auto label = run([&]() -> asio::awaitable<base::Result<std::string>> {
    auto connected = co_await connect(session, server_.key(), "access-token");
    if (!connected) co_return std::unexpected(connected.error());
    connected->stream.close();
    co_return connected->label;
  }());
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(*label, "Relay");
  auto punches = events("punch-fields 987654321");
  ASSERT_EQ(punches.size(), 1u);
  EXPECT_EQ(field(punches[0], "conn_type"), "4");
  EXPECT_EQ(field(punches[0], "token"), "set");
  EXPECT_EQ(field(punches[0], "secured"), "1");
  ASSERT_EQ(handshakes_.size(), 1u);
  EXPECT_EQ(handshakes_[0].peer_id, "987654321");
}

// A relay that cannot be reached is named in the error as it was dialled (here a test's relay, so
// the build's must not appear).
TEST(ConnectTables, AnUnreachableRelayIsNamedInTheError) {
  asio::io_context io;
  const vqz_common::transport::testing::ClosedPort closed;
  const std::string relay = "127.0.0.1:" + std::to_string(closed.port());
  const std::map<std::string, std::string> no_options;
  const vqz_common::transport::Connector connector;
  ConnectEnv env;
  env.connector = &connector;
  env.relay_server = relay;
  env.options = std::make_shared<TableOptions>(no_options);
  auto opened = asio::co_spawn(io, open_relay_connection(true, env), asio::use_future);
  io.run();
  auto stream = opened.get();
  ASSERT_FALSE(stream);
  const std::string text = stream.error().message();
  EXPECT_TRUE(text.starts_with("Failed to connect to relay server: " + relay + ": ")) << text;
  if (!common::builtin_relay_server().empty()) {
    EXPECT_EQ(text.find(common::builtin_relay_server()), std::string::npos) << text;
  }
}

TEST(ConnectTables, RelayTargetIsTheBuildsRelay) {
  const std::string suffix(common::wildcard_dns_suffix());
  const auto named = [&](std::string host, std::string port) {
    return suffix.empty() ? host + port : host + "." + suffix + port;
  };
  struct Case {
    const char* relay;
    bool keep;
    bool proxy;
    std::string expected;
  };
  const Case cases[] = {
      {"10.1.2.3", false, false, named("10.1.2.3", ":21117")},
      {"10.1.2.3", true, false, "10.1.2.3:21117"},
      {"10.1.2.3:99", true, false, "10.1.2.3:99"},
      {"10.1.2.3:99", false, true, named("10.1.2.3", ":99")},
      {"relay.example", false, false, "relay.example:21117"},
      {"2001:db8::1", false, false, "[2001:db8::1]:21117"},
  };
  const std::map<std::string, std::string> no_options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay);
    ConnectEnv env;
    env.relay_server = c.relay;
    env.options = std::make_shared<TableOptions>(no_options, c.proxy);
    EXPECT_EQ(relay_target(env, c.keep), c.expected);
  }
}

TEST(ConnectTables, RelayFallbackDelay) {
  struct Case {
    const char* text;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"", 2500},
      {"0", 2500},
      {"-1", 2500},
      {"abc", 2500},
      {"inf", 2500},
      {"nan", 2500},
      {"1e400", 2500},
      {"0x10", 2500},
      {"1.2345", 1235},
      {" 30 ", 30000},
      {"2.5s", 2500},
      {"0.0004", 0},
      {"1e30", std::numeric_limits<std::uint64_t>::max()},
      {"\xff\xfe", 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(relay_fallback_delay_ms(c.text), c.ms);
  }
}

// The option is the same text in every locale: a session window runs in the user's, where the C
// library's decimal point may be ",".
TEST(ConnectTables, RelayFallbackDelayUnderACommaLocale) {
  test_support::ScopedLocale german("de_DE");
  if (!german.unavailable_reason().empty()) GTEST_SKIP() << german.unavailable_reason();
  EXPECT_EQ(relay_fallback_delay_ms("1.2345"), 1235u);
  EXPECT_EQ(relay_fallback_delay_ms("+0.75"), 750u);
  EXPECT_EQ(relay_fallback_delay_ms("1,5"), 2500u);
}

TEST(ConnectTables, TcpPunchStaysWhenNoOtherMethodIsOn) {
  struct Case {
    const char* tcp;
    const char* udp;
    const char* ipv6;
    const char* webrtc;
    bool enabled;
  };
  const Case cases[] = {
      {"", "N", "N", "N", true},   {"N", "N", "N", "N", true},  {"N", "Y", "N", "N", false},
      {"N", "N", "Y", "N", false}, {"N", "N", "N", "Y", false}, {"Y", "Y", "Y", "Y", true},
  };
  for (const Case& c : cases) {
    const std::map<std::string, std::string> values = {{"enable-tcp-punch", c.tcp},
                                                       {"enable-udp-punch", c.udp},
                                                       {"enable-ipv6-punch", c.ipv6},
                                                       {"enable-webrtc", c.webrtc}};
    ConnectEnv env;
    env.options = std::make_shared<TableOptions>(values);
    EXPECT_EQ(is_tcp_punch_enabled(env), c.enabled) << c.tcp << c.udp << c.ipv6 << c.webrtc;
  }
}

TEST(ConnectTables, PunchLabel) {
  EXPECT_EQ(punch_label(false, false, false, false), "Relay");
  EXPECT_EQ(punch_label(false, true, false, false), "TCP");
  EXPECT_EQ(punch_label(true, true, true, true), "UDP+TCP+IPv6+WebRTC");
  EXPECT_EQ(punch_label(true, false, false, true), "UDP+WebRTC");
}

TEST(ConnectTables, SwitchCodeIsTheBase64OfTheDigest) {
  EXPECT_EQ(switch_code_of({}), "");
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  EXPECT_EQ(switch_code_of(abc), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(ConnectTables, DirectConnectTimeout) {
  struct Case {
    bool is_local;
    std::int32_t peer;
    bool relay_empty;
    std::int32_t mine;
    std::int32_t failures;
    std::uint64_t punch_ms;
    std::uint64_t timeout;
  };
  const Case cases[] = {
      {true, 1, false, 1, 0, 900, 1000},
      {false, 2, true, 1, 0, 900, 1000},
      {false, 0, true, 1, 0, 900, 18000},
      {false, 1, false, 1, 0, 120, 18000},
      {false, 1, false, 1, 1, 120, 1000},  // 720 raised to 1000
      {false, 1, false, 1, 1, 500, 3000},
      {false, 1, false, 2, 0, 900, 1000},
      {false, 1, false, 0, 0, 900, 5400},
      {false, 1, false, 0, 1, 900, 2700},
      {false, 0, false, 2, 0, 900, 5400},
      {false, 0, false, 2, 1, 900, 2700},
      {false, 0, false, 0, -1, 100, 1000},
      {false, 0, false, 0, 0, std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    DirectTimeoutInputs in;
    in.is_local = c.is_local;
    in.peer_nat_type = c.peer;
    in.relay_server_empty = c.relay_empty;
    in.my_nat_type = c.mine;
    in.direct_failures = c.failures;
    in.punch_ms = c.punch_ms;
    EXPECT_EQ(direct_connect_timeout_ms(in), c.timeout)
        << c.is_local << " " << c.peer << " " << c.mine << " " << c.failures << " " << c.punch_ms;
  }
}

TEST(ServerChoiceTables, ServerLists) {
  struct Case {
    std::optional<std::string> value;
    std::string fallback;
    std::vector<std::string> fallback_list;
    std::string server;
    std::vector<std::string> others;
    bool contained;
  };
  const Case cases[] = {
      // Host names with letters beyond hex: "a:1" would read as a bare IPv6 text and be
      // bracketed by the default-port rule.
      {"host-a:1,host-b,host-a:1", "", {}, "host-a:1", {"host-b:21116"}, true},
      {"x,y,z", "", {}, "z:21116", {"y:21116"}, false},
      {"a:1,b,a:1", "", {}, "[a:1]:21116", {"b:21116"}, false},
      {"a", "", {}, "a", {}, false},
      {"a,a", "", {}, "a:21116", {}, false},  // only the list gets the default port
      {"", "", {}, "", {}, false},
      {std::nullopt, "x:21116", {"x", "y:5"}, "x:21116", {"y:5"}, true},
      {std::nullopt, "z:21116", {"x", "::1"}, "::1", {"x:21116"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<none>"));
    auto choice = choose_servers(c.value, c.fallback, c.fallback_list);
    EXPECT_EQ(choice.server, c.server);
    EXPECT_EQ(choice.others, c.others);
    EXPECT_EQ(choice.contained, c.contained);
  }
}

TEST(ServerChoiceTables, OnlyIdsAreConnected) {
  struct Case {
    const char* id;
    bool ok;
  };
  const Case cases[] = {
      {"123456789", true},
      {"abcdef", true},
      {"a_b-c1", true},
      {"1abcdef", false},
      {"12345a789", false},
      {"10.0.0.1", false},
      {"[::1]:21118", false},
      {"", false},
      {"abcde", false},
      {"a234567890123456", true},
      {"a2345678901234567", false},
      {"\xc3\xa4"
       "bcdefg",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_connectable_id(c.id), c.ok) << c.id;
}

TEST(ServerChoiceTables, RefusalsComeBeforeAnyServerIsAsked) {
  int asked = 0;
  auto servers = std::make_shared<ScriptedServers>();
  servers->configured = [&]() -> asio::awaitable<std::optional<std::string>> {
    ++asked;
    co_return std::nullopt;
  };
  bool incoming = true;
  servers->incoming = [&] { return incoming; };
  ServerChoiceEnv env;
  env.servers = servers;
  ConnectRequest request;
  request.peer_id = "123456789";
  auto lc = std::make_shared<LoginConfigCell>();
  auto result = run(client_pick_rendezvous_transport(lc, request, env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kIncomingOnly);

  incoming = false;
  lc->write([](SessionLoginConfig& c) { c.other_server = OtherServer{"1", "host", "key"}; });
  result = run(client_pick_rendezvous_transport(lc, request, env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kOnlyIdsOnThisServer);

  lc = std::make_shared<LoginConfigCell>();
  request.peer_id = "10.0.0.1:21118";
  result = run(client_pick_rendezvous_transport(lc, request, env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kOnlyIdsOnThisServer);
  EXPECT_EQ(asked, 0);
}

// A session whose relay is not forced (no session of this build): the punch sockets it was given
// take part in the request and in the race beside TCP. The test ID server's scripted answer names
// the peer's address; the seam of the answers adds what a host that punches UDP or IPv6 would
// have put in it. The peer's sockets are the controlled side's own road: the punch handshake
// waiting for data, then the KCP conversation accepted.
class DirectConnectTest : public ConnectTest {
 protected:
  struct Peer {
    std::shared_ptr<asio::ip::udp::socket> udp;
    bool accepted = false;
  };

  static asio::awaitable<void> kcp_accept(std::shared_ptr<Peer> peer) {
    auto punched = co_await common::udp_punch_handshake(peer->udp, true);
    if (!punched) co_return;
    kcp_stream::KcpStreamSetup setup;
    setup.role = kcp_stream::KcpRole::kAccept;
    setup.first_datagram = std::move(*punched);
    auto stream = co_await kcp_stream::make_kcp_framed_stream(
        peer->udp, peer->udp->remote_endpoint(), std::move(setup));
    if (!stream) co_return;
    peer->accepted = true;
    // Held until the client closes it (or a second passes).
    (void)co_await stream->recv_timeout(1000);
    stream->close();
  }

  // The peer's UDP socket on 127.0.0.1 and the same port number held on TCP (bound, so that no
  // other program's listener answers there; listening only when `listen`).
  static std::uint16_t reserve_peer_port(asio::io_context& io, Peer& peer,
                                         asio::ip::tcp::acceptor& tcp, bool listen) {
    for (int tries = 0; tries < 100; ++tries) {
      tcp = asio::ip::tcp::acceptor(io);
      tcp.open(asio::ip::tcp::v4());
      tcp.bind({asio::ip::address_v4::loopback(), 0});
      const std::uint16_t port = tcp.local_endpoint().port();
      peer.udp = std::make_shared<asio::ip::udp::socket>(io);
      peer.udp->open(asio::ip::udp::v4());
      boost::system::error_code error;
      peer.udp->bind({asio::ip::address_v4::loopback(), port}, error);
      if (error) continue;
      if (listen) tcp.listen();
      return port;
    }
    ADD_FAILURE() << "no port free on both TCP and UDP";
    return 0;
  }

  static std::shared_ptr<asio::ip::udp::socket> bound(asio::io_context& io, const char* address) {
    auto socket = std::make_shared<asio::ip::udp::socket>(io);
    const auto ip = asio::ip::make_address(address);
    socket->open(ip.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4());
    socket->bind({ip, 0});
    return socket;
  }
};

TEST_F(DirectConnectTest, PunchSocketsRaceBesideTcpWhenTheRelayIsNotForced) {
  struct Case {
    const char* name;
    bool udp;                // a UDP punch socket is given
    std::uint16_t nat_port;  // what the NAT test learned (0: nothing)
    bool peer_is_udp;        // the answer says the host punches UDP
    bool ipv6;               // an IPv6 punch socket is given and the answer has the host's
    bool peer_answers;       // the host's punch sockets take the conversation
    bool tcp_listens;        // the host's TCP port accepts
    const char* label;       // of the request
    const char* winner;
    const char* punch;  // the punch kind its success line names
  };
  const Case cases[] = {
      {"UDP wins", true, 40001, true, false, true, false, "UDP+TCP", "UDP", "udp"},
      {"IPv6 wins", false, 0, false, true, true, false, "TCP+IPv6", "IPv6", "udp"},
      {"no UDP on the host's side", true, 40001, false, false, true, true, "UDP+TCP", "TCP", "tcp"},
      {"no port from the NAT test", true, 0, true, false, true, true, "TCP", "TCP", "tcp"},
      {"nothing direct answers", true, 40001, true, true, false, false, "UDP+TCP+IPv6", "Relay",
       "relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto peer4 = std::make_shared<Peer>();
    auto peer6 = std::make_shared<Peer>();
    asio::ip::tcp::acceptor tcp_peer(io);
    const std::uint16_t peer_port = reserve_peer_port(io, *peer4, tcp_peer, c.tcp_listens);
    peer6->udp = bound(io, "::1");

    start({"--punch-answer=answer", "--relay-answer=accept",
           "--punch-addr=127.0.0.1:" + std::to_string(peer_port)});
    lc_->write([](SessionLoginConfig& s) { s.relay_only = false; });
    handshakes_.clear();
    LogCapture::get().take();
    ConnectRequest request = request_;
    if (c.udp) {
      UdpPunch udp{bound(io, "127.0.0.1"), std::make_shared<NatTestPort>(), nullptr};
      udp.port->set(c.nat_port);
      peer4->udp->connect(asio::ip::udp::endpoint(udp.socket->local_endpoint()));
      request.udp = udp;
    }
    if (c.ipv6) {
      Ipv6Punch ipv6{bound(io, "::1"), {}};
      ipv6.addr = vqz_common::transport::mangle_socket_addr(
          asio::ip::tcp::endpoint(asio::ip::address_v6::loopback(), 40002));
      peer6->udp->connect(asio::ip::udp::endpoint(ipv6.socket->local_endpoint()));
      request.ipv6 = ipv6;
    }
    int ready_calls = 0;
    request.on_request_ready = [&] { ++ready_calls; };
    ConnectEnv e = env();
    const auto v6_answer = vqz_common::transport::mangle_socket_addr(asio::ip::tcp::endpoint(
        asio::ip::address_v6::loopback(), peer6->udp->local_endpoint().port()));
    security(e).adjust = [c, v6_answer](vqz::RendezvousMessage& msg) {
      if (msg.has_punch_hole_response()) {
        auto& response = msg.mut_punch_hole_response();
        response.is_udp = c.peer_is_udp;
        if (c.ipv6)
          response.socket_addr_v6 = base::proto::Bytes(std::span<const std::uint8_t>(v6_answer));
      }
    };
    if (c.peer_answers && c.udp) asio::co_spawn(io, kcp_accept(peer4), asio::detached);
    if (c.peer_answers && c.ipv6) asio::co_spawn(io, kcp_accept(peer6), asio::detached);
    auto future = asio::co_spawn(io, summarised(client_connect(request, lc_, e)), asio::use_future);
    io.run();
    auto result = future.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->label, c.winner);
    EXPECT_EQ(result->direct, std::string(c.winner) != "Relay");
    EXPECT_EQ(lc_->read([](const SessionLoginConfig& s) { return s.direct; }),
              std::optional<bool>(result->direct));
    EXPECT_EQ(handshakes_.size(), 1u);
    EXPECT_EQ(ready_calls, 1);
    const auto logs = LogCapture::get().take();
    EXPECT_EQ(LogCapture::count(logs, std::string("#1 ") + c.label + " punch attempt with "), 1u)
        << c.label;
    EXPECT_EQ(LogCapture::count(logs, std::string("used to establish ") + c.winner +
                                          " connection with " + c.punch + " punch"),
              std::string(c.winner) == "Relay" ? 0u : 1u);
    auto punches = events("punch-fields");
    ASSERT_EQ(punches.size(), 1u);
    EXPECT_EQ(field(punches[0], "udp_port"), std::to_string(c.udp ? c.nat_port : 0));
    EXPECT_EQ(field(punches[0], "force_relay"), "0");
    EXPECT_EQ(events("relay-fields").size(), std::string(c.winner) == "Relay" ? 1u : 0u);
    EXPECT_EQ(peer4->accepted, std::string(c.winner) == "UDP");
    EXPECT_EQ(peer6->accepted, std::string(c.winner) == "IPv6");
  }
}

TEST_F(DirectConnectTest, TwoRunsRaceOnlyWhenTheRelayIsNotForcedAndAPunchSocketWasMade) {
  struct Case {
    const char* name;
    bool relay_only;
    const char* udp_option;
    const char* punch_answer;
    // A run with no direct stream asks for the relay: with two runs it never answers, so that
    // only the direct stream can win.
    const char* relay_answer;
    std::size_t requests;  // punch requests the ID server saw
    const char* winner;    // or the error
  };
  const Case cases[] = {
      {"relay forced: one run, no punch socket", true, "Y", "answer", "accept", 1, "Relay"},
      {"UDP punching off: one run", false, "N", "answer", "accept", 1, "Relay"},
      {"two runs, the one with the UDP socket wins", false, "Y", "answer", "silent", 2, "UDP"},
      {"two runs, both refused", false, "Y", "failure:2", "silent", 2, "Remote desktop is offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto peer = std::make_shared<Peer>();
    asio::ip::tcp::acceptor tcp_peer(io);
    const std::uint16_t peer_port = reserve_peer_port(io, *peer, tcp_peer, false);
    start({std::string("--punch-answer=") + c.punch_answer,
           std::string("--relay-answer=") + c.relay_answer,
           "--punch-addr=127.0.0.1:" + std::to_string(peer_port)});
    lc_->write([&](SessionLoginConfig& s) { s.relay_only = c.relay_only; });
    options_["enable-udp-punch"] = c.udp_option;
    options_["enable-ipv6-punch"] = "Y";
    int udp_asked = 0, ipv6_asked = 0;
    const std::string server = server_.address("rendezvous");
    auto servers = std::make_shared<ScriptedServers>();
    servers->configured = [server]() -> asio::awaitable<std::optional<std::string>> {
      co_return server;
    };
    auto sockets = std::make_shared<ScriptedPunches>();
    sockets->udp = [&](std::string asked_for) -> asio::awaitable<std::optional<UdpPunch>> {
      ++udp_asked;
      EXPECT_EQ(asked_for, server);
      UdpPunch udp{bound(io, "127.0.0.1"), std::make_shared<NatTestPort>(), nullptr};
      udp.port->set(40003);
      peer->udp->connect(asio::ip::udp::endpoint(udp.socket->local_endpoint()));
      asio::co_spawn(io, kcp_accept(peer), asio::detached);
      co_return udp;
    };
    sockets->ipv6 = [&]() -> asio::awaitable<std::optional<Ipv6Punch>> {
      ++ipv6_asked;
      co_return std::nullopt;
    };
    ServerChoiceEnv choice;
    choice.servers = servers;
    choice.punches = sockets;
    ConnectEnv e = env();
    security(e).adjust = [](vqz::RendezvousMessage& msg) {
      if (msg.has_punch_hole_response()) msg.mut_punch_hole_response().is_udp = true;
    };
    choice.connect = e;
    handshakes_.clear();
    auto future = asio::co_spawn(
        io, summarised(client_pick_rendezvous_transport(lc_, request_, choice)), asio::use_future);
    io.run();
    auto result = future.get();
    const std::string winner = c.winner;
    if (winner == "Relay" || winner == "UDP") {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->label, winner);
      EXPECT_EQ(result->direct, winner == "UDP");
      EXPECT_EQ(lc_->read([](const SessionLoginConfig& s) { return s.direct; }),
                std::optional<bool>(result->direct));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), winner);
    }
    const bool punching = !c.relay_only && std::string(c.udp_option) == "Y";
    EXPECT_EQ(udp_asked, punching ? 1 : 0);
    EXPECT_EQ(ipv6_asked, c.relay_only ? 0 : 1);
    // The losing run's request can reach the ID server after the winner's stream is back.
    auto punches = events("punch-fields", c.requests);
    ASSERT_EQ(punches.size(), c.requests);
    std::multiset<std::string> ports;
    for (const auto& line : punches) ports.insert(field(line, "udp_port"));
    if (c.requests == 2) {
      EXPECT_EQ(ports, (std::multiset<std::string>{"0", "40003"}));
    } else {
      EXPECT_EQ(ports, std::multiset<std::string>{"0"});
    }
  }
}

// The UDP candidate against the test ID server's punch peer, which takes part in the punch
// handshake but speaks no KCP: the race ends without a direct stream and the relay is asked for.
// Only a punch that the peer confirmed with our own token goes on to the KCP conversation.
TEST_F(DirectConnectTest, AUdpCandidateAgainstAPunchPeerWithoutKcpLeavesTheRelay) {
  struct Case {
    const char* mode;
    bool kcp_started;  // datagrams past the punch reached the peer
  };
  for (const Case c : {Case{"confirm", true}, Case{"foreign", false}, Case{"silent", false}}) {
    SCOPED_TRACE(c.mode);
    asio::io_context io;
    start({"--punch-answer=answer", "--relay-answer=accept", std::string("--punch=") + c.mode});
    lc_->write([](SessionLoginConfig& s) { s.relay_only = false; });
    options_["enable-tcp-punch"] = "N";
    options_["enable-udp-punch"] = "Y";
    ConnectRequest request = request_;
    UdpPunch udp{bound(io, "127.0.0.1"), std::make_shared<NatTestPort>(), nullptr};
    udp.port->set(40004);
    request.udp = udp;
    ConnectEnv e = env();
    const auto peer = vqz_common::transport::mangle_socket_addr(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server_.port("punch")));
    security(e).adjust = [peer](vqz::RendezvousMessage& msg) {
      if (msg.has_punch_hole_response()) {
        auto& response = msg.mut_punch_hole_response();
        response.is_udp = true;
        response.socket_addr = base::proto::Bytes(std::span<const std::uint8_t>(peer));
      }
    };
    handshakes_.clear();
    LogCapture::get().take();
    auto future = asio::co_spawn(io, summarised(client_connect(request, lc_, e)), asio::use_future);
    io.run();
    auto result = future.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->label, "Relay");
    EXPECT_FALSE(result->direct);
    EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "#1 UDP punch attempt with "), 1u);
    bool probed = false, kcp = false;
    for (const auto& line : server_.events(300ms)) {
      probed |= line == "punch-probe";
      kcp |= line.starts_with("punch-data ");
    }
    EXPECT_TRUE(probed);
    EXPECT_EQ(kcp, c.kcp_started);
    EXPECT_EQ(events("relay-fields").size(), 1u);
  }
}

TEST(ConnectUdpPortWait, HalfTheIdServerConnectFrom100MsElse400Ms) {
  EXPECT_EQ(udp_port_wait_ms(0), 400u);
  EXPECT_EQ(udp_port_wait_ms(99), 400u);
  EXPECT_EQ(udp_port_wait_ms(100), 50u);
  EXPECT_EQ(udp_port_wait_ms(901), 450u);
}

}  // namespace
}  // namespace libquorvane::client
