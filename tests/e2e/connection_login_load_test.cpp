// The login failure policy under load, against the server library with the program's connection
// entry in this process (the program as built keeps direct TCP access off, and a relayed peer
// reaches it from the relay's address only): 1000 wrong passwords from 50 loopback addresses at
// once (one connection per address at a time, within the caps on unauthenticated connections),
// while a fresh address logs in with the right password. No address gets more than seven
// "Wrong Password" answers in a minute, and every attempt gets an answer; the same holds for
// sixteen parallel streams of one address. The test runs in a
// network namespace with loopback only and a /tmp of its own (server_e2e_fixture.h).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/process.h"
#include "libs/vqz_common/config/config_key_pair.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/device_id.h"
#include "libs/vqz_common/transport/framed_stream.h"
#include "src/server/connection_entry.h"
#include "src/server/peer_accept.h"
#include "src/server/peer_accept_test_support.h"
#include "src/server/peer_listener_test_support.h"
#include "src/server/server.h"
#include "tests/e2e/in_process_server.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tests/support/temp_home.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

namespace asio = boost::asio;
namespace server = libquorvane::server;
namespace se = vqz_common::transport;
using asio::ip::tcp;

constexpr const char* kId = "123456789";
constexpr const char* kPassword = "load-Secret-1";

struct Answer {
  std::string text;  // the LoginResponse's error, "logged in", or what went wrong
  // The wall-clock minute in which the login request went out, and the one in which its answer
  // came: the server checked it in between (-1 when the two differ).
  std::int64_t minute = 0;
};

class LoginLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the test namespaces need root";
    ASSERT_EQ(server_e2e::enter_test_namespaces({}), "");
    ASSERT_GE(sodium_init(), 0);
    home_ = std::make_unique<test_support::TempHome>();
    for (const auto& [name, value] : home_->env()) ::setenv(name.c_str(), value.c_str(), 1);
    vqz_common::config::set_id(kId);
    device_pk_ = vqz_common::config::get_key_pair().public_key;
    vqz_common::config::set_option("verification-method", "use-permanent-password");
    ASSERT_TRUE(vqz_common::config::set_permanent_password(kPassword));
    entry_ = server_e2e::in_process_connection_entry(blocking_, registries_);
    // Accepts on loopback on two threads of its own.
    listener_ = std::make_unique<server::testing::PeerListener>(2, true, std::function<void()>{},
                                                                "127.0.0.1", entry_);
  }
  void TearDown() override { listener_.reset(); }

  // One file-transfer login from `source` with `password` (to the IPv4 listener unless `to` is
  // given).
  Answer login(const std::string& source, const std::string& password, std::uint64_t session,
               std::optional<tcp::endpoint> to = std::nullopt) {
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [](tcp::endpoint to, std::string source, std::string password, std::uint64_t session,
           std::vector<std::uint8_t> device_pk) -> asio::awaitable<Answer> {
          auto executor = co_await asio::this_coro::executor;
          tcp::socket socket(executor);
          boost::system::error_code ec;
          const auto from = asio::ip::make_address(source, ec);
          if (ec) co_return Answer{"address: " + ec.message()};
          socket.open(from.is_v6() ? tcp::v6() : tcp::v4(), ec);
          socket.bind({from, 0}, ec);
          if (ec) co_return Answer{"bind: " + ec.message()};
          co_await socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return Answer{"connect: " + ec.message()};
          const auto local = socket.local_endpoint(ec);
          se::FramedStream client =
              se::make_tcp_framed_stream(se::AnyStream(std::move(socket)), local);
          const auto exchanged = co_await server::testing::run_peer(
              client, device_pk, server::testing::PeerMode::kHonest, 1);
          if (!exchanged.keyed) co_return Answer{"no key exchange"};
          auto hash = co_await test_rendezvous::receive_message(client, 10000);
          if (!hash || !hash->has_hash()) co_return Answer{"no Hash"};
          vqz::FileTransfer transfer;
          transfer.dir = "/tmp";
          const auto message = test_rendezvous::login_message({.id = std::string(kId),
                                                               .my_id = "987654321",
                                                               .my_name = "load peer",
                                                               .session_id = session,
                                                               .password = password,
                                                               .session = transfer},
                                                              hash->hash());
          Answer answer;
          answer.minute = std::chrono::duration_cast<std::chrono::minutes>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
          if (!co_await test_rendezvous::send_message(client, message)) {
            answer.text = "send failed";
            co_return answer;
          }
          for (int i = 0; i < 64; ++i) {
            auto m = co_await test_rendezvous::receive_message(client, 15000);
            if (!m) break;
            if (!m->has_login_response()) continue;
            answer.text =
                m->login_response().has_peer_info() ? "logged in" : m->login_response().error();
            if (answer.minute != std::chrono::duration_cast<std::chrono::minutes>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) {
              answer.minute = -1;
            }
            co_return answer;
          }
          answer.text = "no LoginResponse";
          co_return answer;
        }(to.value_or(listener_->endpoint()), source, password, session, device_pk_),
        asio::use_future);
    io.run();
    return done.get();
  }

  // A login whose key exchange did not happen is no attempt at the password, the server never
  // saw one: it is made again, up to `tries` times. The server counts a stream of a source until
  // its side of the stream has ended, a moment after this side closed it, so a stream opened at
  // once after may be one over the source's limit, refused before its key exchange; and on a
  // machine loaded by other work the server's first frame can come after this peer's wait.
  Answer keyed_login(const std::string& source, const std::string& password, std::uint64_t session,
                     int tries) {
    Answer a;
    for (int t = 0; t < tries; ++t) {
      a = login(source, password, session);
      if (a.text != "no key exchange") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return a;
  }

  std::unique_ptr<test_support::TempHome> home_;
  std::vector<std::uint8_t> device_pk_;
  // The sync the installed entry reaches; outlives it.
  vqz_common::runtime::BlockingPool blocking_{server::connection::ConnectionLanes::kThreads};
  const vqz_common::transport::Connector connector_;
  quorvane::ServerRegistries registries_{connector_};
  // The program's connection, for every listener of the test.
  server::ConnectionEntry entry_;
  std::unique_ptr<server::testing::PeerListener> listener_;
};

TEST_F(LoginLoadTest, AThousandWrongPasswordsFromFiftyAddressesWhileAFreshOneLogsIn) {
  constexpr int kSources = 50;
  constexpr int kEach = 20;
  std::mutex mutex;
  std::map<std::string, std::vector<Answer>> answers;
  std::vector<std::thread> guessers;
  for (int s = 0; s < kSources; ++s) {
    guessers.emplace_back([&, s] {
      const std::string source = "127.0.1." + std::to_string(s + 1);
      for (int n = 0; n < kEach; ++n) {
        Answer a = keyed_login(source, "guess-" + std::to_string(n),
                               static_cast<std::uint64_t>(s * 1000 + n + 1), 3);
        std::lock_guard lock(mutex);
        answers[source].push_back(std::move(a));
      }
    });
  }
  // Meanwhile another address logs in.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Answer fresh = keyed_login("127.0.2.1", kPassword, 99999, 3);
  for (auto& g : guessers) g.join();
  EXPECT_EQ(fresh.text, "logged in");

  int total = 0;
  for (const auto& [source, list] : answers) {
    std::map<std::int64_t, int> wrong_per_minute;
    for (const Answer& a : list) {
      ++total;
      if (a.text == "Wrong Password") {
        if (a.minute >= 0) ++wrong_per_minute[a.minute];
      } else {
        EXPECT_EQ(a.text, "Please try 1 minute later") << source;
      }
    }
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kEach)) << source;
    for (const auto& [minute, wrong] : wrong_per_minute) EXPECT_LE(wrong, 7) << source;
  }
  EXPECT_EQ(total, kSources * kEach);
  // The policy did refuse: twenty guesses in the time this takes are more than it lets through.
  int refused = 0;
  for (const auto& [source, list] : answers) {
    for (const Answer& a : list) refused += a.text == "Please try 1 minute later";
  }
  EXPECT_GE(refused, kSources * (kEach - 14));
}

// Sixteen streams of one address guessing at once (the most a source may hold open before
// login): an attempt is pending from its check until its failure is recorded, so no more than
// seven are tried in the minute however they interleave; another address logs in meanwhile.
TEST_F(LoginLoadTest, SixteenStreamsOfOneAddressTryNoMoreThanSevenWhileAnotherLogsIn) {
  constexpr int kStreams = 16;
  constexpr int kEach = 6;
  std::mutex mutex;
  std::map<std::int64_t, int> wrong_per_minute;
  std::map<std::string, int> texts;
  std::vector<std::thread> streams;
  for (int t = 0; t < kStreams; ++t) {
    streams.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        // Sixteen streams of the source at once: a new one is often the seventeenth.
        const Answer a = keyed_login("127.0.3.1", "guess-" + std::to_string(n),
                                     static_cast<std::uint64_t>(t * 100 + n + 1), 100);
        std::lock_guard lock(mutex);
        ++texts[a.text];
        if (a.text == "Wrong Password" && a.minute >= 0) ++wrong_per_minute[a.minute];
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Answer fresh = keyed_login("127.0.3.2", kPassword, 99999, 3);
  for (auto& s : streams) s.join();
  EXPECT_EQ(fresh.text, "logged in");
  EXPECT_EQ(texts["Wrong Password"] + texts["Please try 1 minute later"], kStreams * kEach)
      << ::testing::PrintToString(texts);
  EXPECT_FALSE(wrong_per_minute.empty());
  for (const auto& [minute, wrong] : wrong_per_minute) EXPECT_LE(wrong, 7);
}

// Sixty-one wrong passwords, each from an address of its own in one /64 network (addresses the
// test's namespace puts on loopback): the network is refused from then on, for an address that
// never tried too, while a neighbouring /64 logs in.
TEST_F(LoginLoadTest, SixtyOneMissesInOneSlash64RefuseTheWholeNetwork) {
  const auto add_address = [](const std::string& address) {
    auto done =
        base::run_process({"ip", "-6", "addr", "add", address + "/64", "dev", "lo", "nodad"});
    return done && done->success();
  };
  for (int n = 1; n <= 62; ++n) {
    ASSERT_TRUE(add_address(fmt::format("2001:db8:aaaa:bbbb::{:x}", n))) << n;
  }
  ASSERT_TRUE(add_address("2001:db8:aaaa:bbbc::1"));
  server::testing::PeerListener v6(2, true, {}, "::1", entry_);

  for (int n = 1; n <= 61; ++n) {
    const Answer a = login(fmt::format("2001:db8:aaaa:bbbb::{:x}", n), "guess",
                           static_cast<std::uint64_t>(n), v6.endpoint());
    ASSERT_EQ(a.text, "Wrong Password") << n;
  }
  EXPECT_EQ(login("2001:db8:aaaa:bbbb::3e", kPassword, 100, v6.endpoint()).text,
            "Too many wrong attempts for IPv6 prefix /64");
  EXPECT_EQ(login("2001:db8:aaaa:bbbc::1", kPassword, 101, v6.endpoint()).text, "logged in");
}

}  // namespace
