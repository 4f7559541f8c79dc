// Logins on the controlled side of the per-user server ("--server") as a real process, reached
// through the test relay (the program is built with direct TCP access switched off; logins over
// direct TCP streams from chosen loopback addresses are in connection_login_load_test.cpp): a
// file-transfer login with the permanent password gets its LoginResponse with PeerInfo, a wrong
// password is refused, a second factor stored in the options is demanded and then passed with a
// code made from that secret, and a source that keeps guessing is locked out. Each test runs in
// namespaces of its own (server_e2e_fixture.h).

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/atomic_file.h"
#include "libs/vqz_common/config/password_security.h"
#include "src/auth_2fa/totp.h"
#include "tests/e2e/server_e2e_fixture.h"
#include "tools/test-rendezvous/test_peer.h"
#include "tools/test-rendezvous/test_rendezvous_process.h"

namespace {

using namespace server_e2e;

constexpr std::string_view kPassword = "e2e-Secret-1";
constexpr std::string_view kSalt = "saltsaltsalt";

struct Attempt {
  // The peer's stream to the host and its key exchange.
  base::Result<void> connected = base::make_error("not run");
  bool hash = false;
  // The first LoginResponse, and the one after the second-factor code when one was sent.
  std::optional<vqz::LoginResponse> first;
  std::optional<vqz::LoginResponse> second;
};

class ConnectionLoginTest : public RegisteredServerTest {
 protected:
  // Starts the ID server and the server (permanent password kPassword, `options` beside) and
  // waits for its registration; the ID, or "".
  std::string start_registered(std::map<std::string, std::string> options) {
    options["verification-method"] = "use-permanent-password";
    return RegisteredServerTest::start_registered(
        std::move(options),
        [this] {
          EXPECT_TRUE(base::write_file_atomic(
              home_->config_dir() / "quorvaneinternal" / "QuorvaneInternal.toml",
              "password = '" + std::string(kPassword) + "'\nsalt = '" + std::string(kSalt) +
                  "'\n"));
        },
        120);
  }

  // One file-transfer login with `password` (the code `code` sent when the host demands the
  // second factor and `code` is not empty) as session `session`, through the relay.
  Attempt login(std::string_view password, std::string code = {}, std::uint64_t session = 4711) {
    test_rendezvous::TestPeer relayed(peer_settings());
    return run([](std::string id, test_rendezvous::TestPeer& relayed, std::string password,
                  std::string code, std::uint64_t session) -> asio::awaitable<Attempt> {
      Attempt a;
      auto connection = co_await relayed.connect(id);
      if (!connection) {
        a.connected = std::unexpected(connection.error());
        co_return a;
      }
      a.connected = {};
      auto& stream = connection->stream;
      auto hash = co_await test_rendezvous::receive_message(stream, 5000);
      if (!hash || !hash->has_hash()) co_return a;
      a.hash = true;
      vqz::FileTransfer transfer;
      transfer.dir = "/tmp";
      const auto login = test_rendezvous::login_message(
          {.id = id, .session_id = session, .password = password, .session = transfer},
          hash->hash());
      if (!co_await test_rendezvous::send_message(stream, login)) co_return a;
      for (int i = 0; i < 40; ++i) {
        auto message = co_await test_rendezvous::receive_message(stream, 8000);
        if (!message) break;
        if (!message->has_login_response()) continue;
        if (!a.first) {
          a.first = message->login_response();
          if (a.first->error() == "2FA Required" && !code.empty()) {
            vqz::Message answer;
            answer.mut_auth_2fa().code = code;
            if (!co_await test_rendezvous::send_message(stream, answer)) break;
            continue;
          }
        } else {
          a.second = message->login_response();
        }
        break;
      }
      co_return a;
    }(id_, relayed, std::string(password), std::move(code), session));
  }
};

bool logged_in(const std::optional<vqz::LoginResponse>& r) { return r && r->has_peer_info(); }
std::string error_of(const std::optional<vqz::LoginResponse>& r) {
  return r ? r->error() : std::string("<no LoginResponse>");
}

// The failure policy counts per wall-clock minute: a burst of guesses that must fall into one
// minute starts early in one (waiting up to 20 s for the next).
void start_early_in_a_minute() {
  const auto now = std::chrono::system_clock::now();
  const auto into = now.time_since_epoch() % std::chrono::minutes(1);
  if (into > std::chrono::seconds(40)) std::this_thread::sleep_for(std::chrono::minutes(1) - into);
}

TEST_F(ConnectionLoginTest, PasswordLogsInAndAWrongOneIsRefused) {
  ASSERT_FALSE(start_registered({}).empty()) << diagnostics();
  {
    Attempt good = login(kPassword);
    ASSERT_TRUE(good.connected) << good.connected.error().message() << "\n" << diagnostics();
    ASSERT_TRUE(good.hash) << diagnostics();
    ASSERT_TRUE(logged_in(good.first)) << error_of(good.first) << "\n" << diagnostics();
    EXPECT_EQ(good.first->peer_info().platform, "Linux");
    EXPECT_FALSE(good.first->peer_info().hostname.empty());

    Attempt bad = login("not-the-password");
    ASSERT_TRUE(bad.connected) << bad.connected.error().message();
    EXPECT_EQ(error_of(bad.first), "Wrong Password") << diagnostics();
  }
}

TEST_F(ConnectionLoginTest, SecondFactorIsDemandedThenACodeOfTheStoredSecretPasses) {
  // A record as the set-up stores it: the secret sealed by the machine key.
  namespace auth = libquorvane::auth_2fa;
  auth::TOTPInfo info;
  info.name = "e2e";
  info.secret = auth::ByteVector(20);
  for (std::size_t i = 0; i < info.secret.size(); ++i)
    info.secret[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const auth::ByteVector plain = info.secret;
  info.secret = vqz_common::config::encrypt_vec_or_original(info.secret, "00", 1024);
  info.created_at = 1767225600;
  auto record = auth::serialize_totp_info(info);
  ASSERT_TRUE(record);
  ASSERT_FALSE(start_registered({{"2fa", *record}}).empty()) << diagnostics();

  auto generator = auth::load_2fa_record(*record);
  ASSERT_TRUE(generator && *generator) << (generator ? (*generator).error().message() : "none");
  ASSERT_EQ((*generator)->secret, plain);
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());

  {
    // Without a code the login stops at the demand; a wrong code is refused.
    Attempt demanded = login(kPassword);
    ASSERT_TRUE(demanded.connected) << demanded.connected.error().message();
    EXPECT_EQ(error_of(demanded.first), "2FA Required") << diagnostics();
    Attempt wrong = login(kPassword, "000000");
    EXPECT_EQ(error_of(wrong.first), "2FA Required");
    EXPECT_EQ(error_of(wrong.second), "Wrong 2FA Code") << diagnostics();
  }
  // A code passes once: the same code again is refused.
  {
    auto code = auth::totp_code_at(**generator, now);
    ASSERT_TRUE(code);
    Attempt passed = login(kPassword, *code);
    EXPECT_EQ(error_of(passed.first), "2FA Required");
    EXPECT_TRUE(logged_in(passed.second)) << error_of(passed.second) << "\n" << diagnostics();
    // The same session coming back within 30 s skips the factor; another one offering the
    // same code again is refused.
    EXPECT_TRUE(logged_in(login(kPassword).first)) << diagnostics();
    Attempt replay = login(kPassword, *code, 4712);
    EXPECT_EQ(error_of(replay.first), "2FA Required");
    EXPECT_EQ(error_of(replay.second), "Wrong 2FA Code") << diagnostics();
  }
}

TEST_F(ConnectionLoginTest, APeerThatKeepsGuessingIsLockedOutEvenWithTheRightPassword) {
  ASSERT_FALSE(start_registered({}).empty()) << diagnostics();
  start_early_in_a_minute();
  int wrong = 0;
  std::vector<std::string> answers;
  for (int n = 0; n < 10; ++n) {
    Attempt a = login("guess-" + std::to_string(n));
    ASSERT_TRUE(a.connected) << a.connected.error().message() << "\n" << diagnostics();
    answers.push_back(error_of(a.first));
    if (answers.back() == "Wrong Password") ++wrong;
  }
  EXPECT_LE(wrong, 7) << ::testing::PrintToString(answers);
  EXPECT_EQ(answers.back(), "Please try 1 minute later") << ::testing::PrintToString(answers);
  Attempt locked = login(kPassword);
  EXPECT_EQ(error_of(locked.first), "Please try 1 minute later") << diagnostics();
}

// Sixteen peers guessing at once through the relay reach the server from one address: an
// attempt is pending from its check until its failure is recorded, so however the attempts
// interleave, no more than seven wrong passwords are tried in the minute, and every attempt
// still gets its answer.
TEST_F(ConnectionLoginTest, SixteenParallelGuessersOfOneAddressTryNoMoreThanSeven) {
  ASSERT_FALSE(start_registered({}).empty()) << diagnostics();
  constexpr int kStreams = 16;
  constexpr int kEach = 4;
  start_early_in_a_minute();
  std::mutex mutex;
  std::map<std::string, int> answers;
  std::vector<std::thread> streams;
  for (int t = 0; t < kStreams; ++t) {
    streams.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) {
        Attempt a = login("guess-" + std::to_string(t * kEach + n), {},
                          static_cast<std::uint64_t>(1000 + t));
        std::lock_guard lock(mutex);
        ++answers[a.connected ? error_of(a.first)
                              : "<not connected: " + a.connected.error().message() + ">"];
      }
    });
  }
  for (auto& s : streams) s.join();
  EXPECT_LE(answers["Wrong Password"], 7) << ::testing::PrintToString(answers);
  EXPECT_GE(answers["Wrong Password"], 1) << ::testing::PrintToString(answers);
  EXPECT_EQ(answers["Wrong Password"] + answers["Please try 1 minute later"], kStreams * kEach)
      << ::testing::PrintToString(answers) << diagnostics();
}

}  // namespace
