// ctest-label: unit
#include "src/server/connection/password_check.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/platform/linux/fake_command_runner.h"
#include "libs/vqz_common/config/config.h"
#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_permanent_password.h"
#include "libs/vqz_common/config/config_settings.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/server/connection/connection.h"
#include "src/server/connection/fake_time_source.h"

namespace libquorvane::server::connection {
namespace {

using namespace std::chrono_literals;
using vqz_common::log::LogCapture;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSalt = "saltsaltsalt";
constexpr std::string_view kChallenge = "abc234";
constexpr std::string_view kTemporary = "tmp111";
constexpr std::string_view kPermanent = "perm222";
const Clock::time_point kT0 = Clock::time_point(1000h);

Bytes sha256(std::span<const std::uint8_t> a, std::string_view b) {
  Bytes out(32);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, a.data(), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  crypto_hash_sha256_final(&st, out.data());
  return out;
}
Bytes salted(std::string_view password, std::string_view salt = kSalt) {
  return sha256({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, salt);
}
// What a peer that knows `password` sends.
Bytes proof_of(std::string_view password, std::string_view salt = kSalt,
               std::string_view challenge = kChallenge) {
  return sha256(salted(password, salt), challenge);
}
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}
std::string preset_hash_text(std::string_view password) {
  return "00" + vqz_common::config::base64_encode(salted(password));
}

PasswordLogin login_with(const Bytes& proof, SessionKey key = {"123456789", "peer", 7}) {
  return PasswordLogin{PasswordProof{kSalt, kChallenge, proof}, std::move(key)};
}

// Settings from plain values; counts the temporary-password successes it is told of.
struct FakeSettings {
  std::string method;
  std::string temporary = std::string(kTemporary);
  StoredPassword stored;
  std::pair<std::string, std::string> preset;
  std::atomic<int> temporary_accepted{0};  // counted from several threads in one test

  PasswordSettings settings() {
    PasswordSettings s;
    s.get_option = [this](std::string_view key) {
      return key == kVerificationMethodOption ? method : std::string();
    };
    s.temporary_password = [this] { return temporary; };
    s.stored_password = [this] { return stored; };
    s.preset_password_and_salt = [this] { return preset; };
    s.temporary_password_accepted = [this] { ++temporary_accepted; };
    return s;
  }
};

StoredPassword clear_stored(std::string_view text) {
  StoredPassword s;
  s.form = StoredPassword::Form::kClear;
  s.clear = std::string(text);
  return s;
}
StoredPassword hash_stored(std::string_view password) {
  StoredPassword s;
  s.form = StoredPassword::Form::kHash;
  s.hash = salted(password);
  return s;
}

class PasswordCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    LogCapture::get().clear();
  }

  // The test's own registry.
  RecentSessions recent_;
};

// The proof is SHA-256(SHA-256(password ‖ salt) ‖ challenge), exactly 32 bytes.
TEST_F(PasswordCheck, ProofOfKnownPassword) {
  const Bytes proof = proof_of("secret");
  EXPECT_EQ(hex(proof), "513f6f646b6d8f3fc08daf7c98fecf1b4e7b560d806cfbed8ff3096cc5bc4838");
  const PasswordProof login{kSalt, kChallenge, proof};
  EXPECT_TRUE(validate_one_password(login, "secret"));
  EXPECT_TRUE(validate_password_hash(login, salted("secret")));
  EXPECT_FALSE(validate_one_password(login, "Secret"));
  EXPECT_FALSE(validate_one_password(PasswordProof{"saltsaltsalx", kChallenge, proof}, "secret"));
  EXPECT_FALSE(validate_one_password(PasswordProof{kSalt, "abc235", proof}, "secret"));

  // Only 32 bytes count: a proof cut short or padded is wrong even when its 32 bytes match.
  Bytes short_proof(proof.begin(), proof.end() - 1);
  Bytes long_proof = proof;
  long_proof.push_back(0);
  Bytes flipped = proof;
  flipped[31] ^= 1;
  for (const Bytes* p : {&short_proof, &long_proof, &flipped}) {
    EXPECT_FALSE(validate_one_password(PasswordProof{kSalt, kChallenge, *p}, "secret"));
    EXPECT_FALSE(validate_password_hash(PasswordProof{kSalt, kChallenge, *p}, salted("secret")));
  }
  EXPECT_FALSE(validate_one_password(PasswordProof{kSalt, kChallenge, {}}, "secret"));

  // UTF-8 and bytes that are not UTF-8 are taken as they are.
  const std::string odd = "p\xC3\xA4ss\xFF\xFE";
  const Bytes odd_proof = proof_of(odd);
  EXPECT_TRUE(validate_one_password(PasswordProof{kSalt, kChallenge, odd_proof}, odd));
}

// An empty temporary password matches nothing, not even the proof of the empty password.
TEST_F(PasswordCheck, EmptyTemporaryPasswordNeverMatches) {
  FakeSettings fake;
  fake.temporary = "";
  const Bytes proof = proof_of("");
  EXPECT_FALSE(validate_one_password(PasswordProof{kSalt, kChallenge, proof}, ""));
  EXPECT_EQ(validate_password(recent_, login_with(proof), false, fake.settings(), kT0),
            std::nullopt);
  EXPECT_TRUE(recent_.lock().sessions.empty());
  EXPECT_EQ(fake.temporary_accepted.load(), 0);
}

// Which password a verification method lets in, with and without the logon-screen fallback.
TEST_F(PasswordCheck, VerificationMethodMatrix) {
  struct Case {
    std::string method;
    std::string_view proven;
    bool fallback;
    std::optional<unsigned> granted;
    bool fallback_line;
  };
  const std::optional<unsigned> none;
  const std::vector<Case> cases = {
      {"", kTemporary, false, kPrimaryAuthTemporary, false},
      {"", kPermanent, false, kPrimaryAuthPermanent, false},
      {"", kPermanent, true, kPrimaryAuthPermanent, false},
      {"", "wrong", false, none, false},
      {"use-temporary-password", kTemporary, false, kPrimaryAuthTemporary, false},
      {"use-temporary-password", kPermanent, false, none, false},
      {"use-temporary-password", kPermanent, true, kPrimaryAuthPermanent, true},
      {"use-temporary-password", "wrong", true, none, false},
      {"use-permanent-password", kTemporary, false, none, false},
      {"use-permanent-password", kTemporary, true, none, false},
      {"use-permanent-password", kPermanent, false, kPrimaryAuthPermanent, false},
      {"use-permanent-password", kPermanent, true, kPrimaryAuthPermanent, false},
      // Compared byte for byte: anything else accepts both.
      {"Use-Temporary-Password", kPermanent, false, kPrimaryAuthPermanent, false},
      {"use-permanent-password ", kTemporary, false, kPrimaryAuthTemporary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " / " + std::string(c.proven) + (c.fallback ? " / fallback" : ""));
    recent_.lock().sessions.clear();
    LogCapture::get().clear();
    FakeSettings fake;
    fake.method = c.method;
    fake.stored = clear_stored(kPermanent);
    EXPECT_EQ(validate_password(recent_, login_with(proof_of(c.proven)), c.fallback,
                                fake.settings(), kT0),
              c.granted);
    const bool temporary = c.granted == kPrimaryAuthTemporary;
    // Only a temporary-password success touches the registry and the failure count.
    EXPECT_EQ(recent_.lock().sessions.size(), temporary ? 1u : 0u);
    EXPECT_EQ(fake.temporary_accepted.load(), temporary ? 1 : 0);
    EXPECT_EQ(LogCapture::count(LogCapture::get().text(), kFallbackAcceptedLog),
              c.fallback_line ? 1u : 0u);
  }
}

// The forms of the permanent password: stored (unusable, hash, clear text) and, only when
// nothing is stored, the preset (clear text without a salt, else "00" + Base64 of 32 bytes).
TEST_F(PasswordCheck, StorageFormMatrix) {
  StoredPassword unusable;
  unusable.form = StoredPassword::Form::kUnusable;
  StoredPassword none;
  std::string short_hash = "00" + vqz_common::config::base64_encode(Bytes(31, 1));
  struct Case {
    std::string name;
    StoredPassword stored;
    std::pair<std::string, std::string> preset;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"stored clear", clear_stored(kPermanent), {}, true},
      {"stored clear, other", clear_stored("other"), {}, false},
      {"stored hash", hash_stored(kPermanent), {}, true},
      {"stored hash, other", hash_stored("other"), {}, false},
      {"stored unusable", unusable, {std::string(kPermanent), ""}, false},
      {"stored beats preset", clear_stored("other"), {std::string(kPermanent), ""}, false},
      {"preset clear", none, {std::string(kPermanent), ""}, true},
      {"preset hash", none, {preset_hash_text(kPermanent), std::string(kSalt)}, true},
      {"preset hash, other", none, {preset_hash_text("other"), std::string(kSalt)}, false},
      {"preset clear with a salt", none, {std::string(kPermanent), std::string(kSalt)}, false},
      {"preset hash of 31 bytes", none, {short_hash, std::string(kSalt)}, false},
      {"preset not Base64", none, {"00!!!", std::string(kSalt)}, false},
      {"preset empty", none, {"", std::string(kSalt)}, false},
      {"nothing", none, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSettings fake;
    fake.method = "use-permanent-password";
    fake.stored = c.stored;
    fake.preset = c.preset;
    auto granted =
        validate_password(recent_, login_with(proof_of(kPermanent)), false, fake.settings(), kT0);
    EXPECT_EQ(granted, c.accepted ? std::optional<unsigned>(kPrimaryAuthPermanent) : std::nullopt);
  }
}

// The store's own forms, read through the program's settings in a fresh HOME.
class StoredPasswordForms : public vqz_common::config::testing::ConfigFixture {
 protected:
  std::optional<unsigned> check(std::string_view password, const std::string& salt) {
    const Bytes proof = proof_of(password, salt);
    PasswordLogin login{PasswordProof{salt, kChallenge, proof}, SessionKey{"1", "n", 1}};
    return validate_password(recent_, login, false, config_password_settings([] {}), kT0);
  }

  RecentSessions recent_;
};

TEST_F(StoredPasswordForms, ProgramSettingsReadTheStore) {
  namespace config = vqz_common::config;
  config::set_option("verification-method", "use-permanent-password");
  // Nothing stored, no preset.
  EXPECT_EQ(check(kPermanent, config::get_permanent_password_salt()), std::nullopt);

  // The hash form the store writes; the connection's salt is the stored one.
  ASSERT_TRUE(config::set_permanent_password(kPermanent));
  const std::string salt = config::get_permanent_password_salt();
  ASSERT_FALSE(salt.empty());
  EXPECT_EQ(
      classify_stored_password(config::get_permanent_password_storage_and_salt().first, salt).form,
      StoredPassword::Form::kHash);
  EXPECT_EQ(check(kPermanent, salt), kPrimaryAuthPermanent);
  EXPECT_EQ(check("other", salt), std::nullopt);

  // The hash form without its salt is unusable, whatever the peer proves.
  config::with_config_write([](config::Config& c) {
    c.salt.clear();
    return false;
  });
  EXPECT_EQ(
      classify_stored_password(config::get_permanent_password_storage_and_salt().first, "").form,
      StoredPassword::Form::kUnusable);
  EXPECT_EQ(check(kPermanent, salt), std::nullopt);
  EXPECT_EQ(check(kPermanent, ""), std::nullopt);

  // Clear text, plain and sealed by the machine key; a sealed text that does not open is
  // unusable.
  const std::string sealed = config::encrypt_text_or_keep(kPermanent, 128);
  ASSERT_TRUE(sealed.starts_with("00"));
  StoredPassword s = classify_stored_password(sealed, salt);
  EXPECT_EQ(s.form, StoredPassword::Form::kClear);
  EXPECT_EQ(s.clear, kPermanent);
  EXPECT_EQ(classify_stored_password(kPermanent, "").form, StoredPassword::Form::kClear);
  std::string broken = sealed;
  broken[5] = broken[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(classify_stored_password(broken, salt).form, StoredPassword::Form::kUnusable);
  config::with_config_write([&](config::Config& c) {
    c.password = std::string(kPermanent);
    c.salt = salt;
    return false;
  });
  EXPECT_EQ(check(kPermanent, salt), kPrimaryAuthPermanent);

  // Nothing stored: the build's preset, here in its hash form.
  config::with_config_write([](config::Config& c) {
    c.password.clear();
    return false;
  });
  config::hard_settings().insert("password", preset_hash_text(kPermanent));
  config::hard_settings().insert("salt", std::string(kSalt));
  EXPECT_EQ(check(kPermanent, config::get_permanent_password_salt()), kPrimaryAuthPermanent);
  EXPECT_EQ(config::get_permanent_password_salt(), kSalt);
}

// A temporary-password success records the session; a later one for the same key replaces its
// password and clears the second factor, keeping its time.
TEST_F(PasswordCheck, TemporarySuccessRecordsTheSession) {
  FakeSettings fake;
  const SessionKey key{"123456789", "peer", 7};
  ASSERT_EQ(validate_password(recent_, login_with(proof_of(kTemporary), key), false,
                              fake.settings(), kT0),
            kPrimaryAuthTemporary);
  mark_recent_session_two_factor(recent_, key, kT0 + 5s);
  {
    auto registry = recent_.lock();
    ASSERT_EQ(registry.sessions.size(), 1u);
    const RecentSession& entry = registry.sessions.at(key);
    EXPECT_EQ(entry.password, kTemporary);
    EXPECT_TRUE(entry.two_factor_passed);
    EXPECT_EQ(entry.last_activity->get(), kT0);
  }
  fake.temporary = "tmp333";
  ASSERT_EQ(validate_password(recent_, login_with(proof_of("tmp333"), key), false, fake.settings(),
                              kT0 + 10s),
            kPrimaryAuthTemporary);
  {
    auto registry = recent_.lock();
    const RecentSession& entry = registry.sessions.at(key);
    EXPECT_EQ(entry.password, "tmp333");
    EXPECT_FALSE(entry.two_factor_passed);
    EXPECT_EQ(entry.last_activity->get(), kT0);
  }
  const auto holder = recent_session_activity(recent_, key);
  EXPECT_EQ(holder, recent_.lock().sessions.at(key).last_activity);
  EXPECT_EQ(recent_session_activity(recent_, SessionKey{"123456789", "peer", 8}), nullptr);
  // The key is all three fields.
  vqz::LoginRequest request;
  request.my_id = "123456789";
  request.my_name = "peer";
  request.session_id = 7;
  EXPECT_EQ(session_key(request), key);
}

// A session comes back within 30 whole seconds of its peer's last activity: it skips the
// password with the temporary password it passed (even after that password changed); at 30 s it
// is gone.
TEST_F(PasswordCheck, RecentSessionLifetime) {
  FakeSettings fake;
  const SessionKey key{"123456789", "peer", 7};
  ASSERT_TRUE(validate_password(recent_, login_with(proof_of(kTemporary), key), false,
                                fake.settings(), kT0));
  fake.temporary = "changed";  // the registry keeps the one the session passed

  EXPECT_TRUE(is_recent_session(recent_, login_with(proof_of(kTemporary), key), false, kT0 + 29s));
  EXPECT_TRUE(
      is_recent_session(recent_, login_with(proof_of(kTemporary), key), false, kT0 + 29999ms));
  EXPECT_FALSE(is_recent_session(recent_, login_with(proof_of("changed"), key), false, kT0 + 29s));
  EXPECT_FALSE(is_recent_session(
      recent_, login_with(proof_of(kTemporary), SessionKey{"123456789", "peer", 8}), false,
      kT0 + 1s));
  EXPECT_FALSE(is_recent_session(
      recent_, login_with(proof_of(kTemporary), SessionKey{"123456789", "Peer", 7}), false,
      kT0 + 1s));
  EXPECT_FALSE(is_recent_session(recent_, login_with({}, key), false, kT0 + 1s));
  // Not passed the second factor.
  EXPECT_FALSE(is_recent_session(recent_, login_with(proof_of(kTemporary), key), true, kT0 + 1s));

  // Activity keeps it alive: the connection moves the shared time point.
  recent_session_activity(recent_, key)->set(kT0 + 20s);
  EXPECT_TRUE(is_recent_session(recent_, login_with(proof_of(kTemporary), key), false, kT0 + 49s));
  EXPECT_FALSE(is_recent_session(recent_, login_with(proof_of(kTemporary), key), false, kT0 + 50s));
  EXPECT_TRUE(recent_.lock().sessions.empty());

  // The purge runs over every entry; a time point not in the past stays.
  mark_recent_session_two_factor(recent_, SessionKey{"a", "a", 1}, kT0);
  mark_recent_session_two_factor(recent_, SessionKey{"b", "b", 2}, kT0 + 100s);
  EXPECT_FALSE(is_recent_session(recent_, login_with(proof_of(kTemporary), key), false, kT0 + 40s));
  auto registry = recent_.lock();
  EXPECT_EQ(registry.sessions.size(), 1u);
  EXPECT_TRUE(registry.sessions.contains(SessionKey{"b", "b", 2}));
}

// An entry the second factor made skips the second factor only, never the password.
TEST_F(PasswordCheck, SecondFactorEntrySkipsOnlyTheCode) {
  const SessionKey key{"123456789", "peer", 7};
  mark_recent_session_two_factor(recent_, key, kT0);
  EXPECT_TRUE(is_recent_session(recent_, login_with(proof_of(kTemporary), key), true, kT0 + 1s));
  EXPECT_FALSE(is_recent_session(recent_, login_with(proof_of(kTemporary), key), false, kT0 + 1s));
  EXPECT_FALSE(is_recent_session(recent_, login_with(proof_of(""), key), false, kT0 + 1s));
  EXPECT_FALSE(is_recent_session(recent_, login_with({}, key), true, kT0 + 1s));
  EXPECT_EQ(LogCapture::count(LogCapture::get().text(), kRecentSessionLog), 1u);
}

// Many connections at once: passwords, second factors, look-ups and purges on eight threads
// over a few shared keys, the registry always holding whole entries.
TEST_F(PasswordCheck, RegistryUnderConcurrentLogins) {
  FakeSettings fake;
  const PasswordSettings settings = fake.settings();
  const Bytes good = proof_of(kTemporary);
  const Bytes bad = proof_of("wrong");
  std::atomic<int> recent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const SessionKey key{"id" + std::to_string(i % 5), "peer",
                             static_cast<std::uint64_t>(t % 3)};
        const auto now = kT0 + std::chrono::milliseconds(i * 20);
        switch ((i + t) % 4) {
          case 0:
            validate_password(recent_, login_with(good, key), false, settings, now);
            break;
          case 1:
            mark_recent_session_two_factor(recent_, key, now);
            break;
          case 2:
            if (is_recent_session(recent_, login_with(i % 3 ? good : bad, key), i % 2, now))
              ++recent;
            break;
          default:
            if (auto holder = recent_session_activity(recent_, key)) holder->set(now);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(recent.load(), 0);
  auto registry = recent_.lock();
  EXPECT_LE(registry.sessions.size(), 15u);
  for (const auto& [key, entry] : registry.sessions) {
    ASSERT_TRUE(entry.last_activity);
    EXPECT_TRUE(entry.password.empty() || entry.password == kTemporary);
  }
}

// The wrappers over a connection record: its stored request, challenge pair and time source.
TEST_F(PasswordCheck, OverTheConnectionRecord) {
  boost::asio::io_context io;
  FakeTimeSource time;
  // The connections of one server share its recent sessions.
  const auto registries = std::make_shared<ConnectionRegistries>();
  auto record = [&](std::optional<Bytes> proof) {
    ConnectionDeps deps;
    deps.time = &time;
    deps.registries = registries;
    auto conn = std::make_unique<Connection>(ConnectionArgs{}, std::move(deps), io.get_executor());
    conn->hash.salt = std::string(kSalt);
    conn->hash.challenge = std::string(kChallenge);
    if (proof) {
      conn->login_request.emplace();
      conn->login_request->password = base::proto::Bytes(std::span<const std::uint8_t>(*proof));
      conn->login_request->my_id = "123456789";
      conn->login_request->my_name = "peer";
      conn->login_request->session_id = 7;
    }
    return conn;
  };
  FakeSettings fake;
  auto none = record(std::nullopt);
  EXPECT_FALSE(validate_password(*none, false, fake.settings()));
  EXPECT_FALSE(is_recent_session(*none, false));
  EXPECT_EQ(session_key(*none), SessionKey{});

  auto first = record(proof_of(kTemporary));
  ASSERT_TRUE(validate_password(*first, false, fake.settings()));
  EXPECT_EQ(first->primary_auth, kPrimaryAuthTemporary);
  EXPECT_EQ(recent_session_activity(registries->recent_sessions, session_key(*first))->get(),
            time.now());
  fake.stored = clear_stored(kPermanent);
  auto permanent = record(proof_of(kPermanent));
  ASSERT_TRUE(validate_password(*permanent, false, fake.settings()));
  EXPECT_EQ(permanent->primary_auth, kPrimaryAuthPermanent);
  auto wrong = record(proof_of("wrong"));
  EXPECT_FALSE(validate_password(*wrong, false, fake.settings()));
  EXPECT_EQ(wrong->primary_auth, 0u);

  time.advance(29s);
  auto again = record(proof_of(kTemporary));
  EXPECT_FALSE(is_recent_session(*again, true));
  EXPECT_EQ(again->two_factor, 0u);
  ASSERT_TRUE(is_recent_session(*again, false));
  EXPECT_EQ(again->primary_auth, kPrimaryAuthTemporary);
  mark_recent_session_two_factor(registries->recent_sessions, session_key(*again), time.now());
  ASSERT_TRUE(is_recent_session(*again, true));
  EXPECT_EQ(again->two_factor, kTwoFactorPassed);
  time.advance(1s);
  auto late = record(proof_of(kTemporary));
  EXPECT_FALSE(is_recent_session(*late, false));
  EXPECT_EQ(late->primary_auth, 0u);
}

// loginctl where the login-session reader finds it, and a Flatpak sandbox when asked for.
constexpr const char* kLoginctl = "/bin/loginctl";
std::unique_ptr<base::platform::linux::LoginSessions> scripted_login_sessions(
    base::platform::linux::CommandRunner& runner, bool flatpak) {
  return std::make_unique<base::platform::linux::LoginSessions>(
      runner,
      [flatpak](std::string_view name) -> std::optional<std::string> {
        if (flatpak && name == "FLATPAK_ID") return "org.example.App";
        return std::nullopt;
      },
      [](const std::string& path) { return path == kLoginctl; });
}

// The lock test: a greeter account is never "locked"; no session or an unrunnable loginctl
// reads as unlocked; otherwise loginctl's "LockedHint=yes" decides, bytes that are not UTF-8
// around it included.
TEST(SessionLock, LoginctlDecides) {
  struct Case {
    std::string name;
    bool nologin;
    std::vector<std::string> values;
    std::optional<std::string> output;
    bool locked;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"greeter", true, {"c2"}, "LockedHint=yes\n", false, ""},
      {"no values",
       false,
       {},
       "LockedHint=yes\n",
       false,
       "Failed to check is locked, values vector is empty."},
      {"no session",
       false,
       {""},
       "LockedHint=yes\n",
       false,
       "Failed to check is locked, session is empty."},
      {"cannot run", false, {"c2"}, std::nullopt, false, ""},
      {"locked", false, {"c2"}, "LockedHint=yes\n", true, ""},
      {"unlocked", false, {"c2"}, "LockedHint=no\n", false, ""},
      {"empty output", false, {"c2"}, "", false, ""},
      {"not UTF-8",
       false,
       {"c2"},
       "\xFF\xFE"
       "LockedHint=yes\xC3",
       true,
       ""},
      {"cut", false, {"c2"}, "LockedHint=ye", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    base::platform::linux::testing::ScriptedRunner runner;
    const std::string line = std::string(kLoginctl) + " show-session c2 --property=LockedHint";
    if (c.output) runner.answers[line] = *c.output;
    auto sessions = scripted_login_sessions(runner, false);
    SessionLockPlatform platform;
    platform.is_nologin_shell_user = [&] { return c.nologin; };
    platform.seat0_session = [&] { return c.values; };
    platform.sessions = sessions.get();
    EXPECT_EQ(is_session_locked(platform), c.locked);
    const bool asked = !c.nologin && !c.values.empty() && !c.values[0].empty();
    if (asked) {
      EXPECT_EQ(runner.runs(), (std::vector<std::string>{line}));
    } else {
      EXPECT_TRUE(runner.runs().empty());
    }
    if (!c.log.empty()) {
      EXPECT_EQ(LogCapture::count(LogCapture::get().text(), c.log), 1u);
    }
  }
}

// The program's platform: the session from the desktop source, the lock from the login-session
// reader, which inside a Flatpak sandbox asks the host's loginctl.
TEST(SessionLock, ProgramPlatformAsksTheLoginSessionReader) {
  for (bool flatpak : {false, true}) {
    SCOPED_TRACE(flatpak ? "flatpak" : "host");
    base::platform::linux::testing::ScriptedRunner runner;
    const std::string loginctl = base::platform::linux::find_command_path("loginctl", runner);
    runner.answers[loginctl] = "SESSION UID USER SEAT TTY\nc7 1000 ann seat0 tty2\n";
    runner.answers[loginctl + " show-session -p State c7"] = "State=active\n";
    ipc::LoginctlDesktopSessionSource desktop(
        runner, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    base::platform::linux::testing::ScriptedRunner lock_runner;
    auto sessions = scripted_login_sessions(lock_runner, flatpak);
    SessionLockPlatform platform = system_session_lock_platform(desktop, *sessions);
    platform.is_nologin_shell_user = [] { return false; };
    const std::string line = std::string(flatpak ? "flatpak-spawn --host " : "") + kLoginctl +
                             " show-session c7 --property=LockedHint";
    lock_runner.answers[line] = "LockedHint=yes\n";
    EXPECT_TRUE(is_session_locked(platform));
    lock_runner.answers[line] = "LockedHint=no\n";
    EXPECT_FALSE(is_session_locked(platform));
    EXPECT_EQ(lock_runner.runs(), (std::vector<std::string>{line, line}));
  }
}

// The fallback needs exactly "Y", then a greeter account or a locked session; the lock is not
// asked otherwise.
TEST(LogonScreenFallback, Table) {
  struct Case {
    std::string setting;
    bool nologin;
    bool locked;
    bool fallback;
    bool lock_asked;
  };
  const std::vector<Case> cases = {
      {"Y", true, false, true, false},   {"Y", false, true, true, true},
      {"Y", false, false, false, true},  {"y", true, true, false, false},
      {"YES", true, true, false, false}, {"", true, true, false, false},
      {"N", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    bool asked = false;
    EXPECT_EQ(logon_screen_fallback(c.setting, c.nologin,
                                    [&] {
                                      asked = true;
                                      return c.locked;
                                    }),
              c.fallback);
    EXPECT_EQ(asked, c.lock_asked);
  }
  EXPECT_FALSE(logon_screen_fallback("Y", false, {}));
}

}  // namespace
}  // namespace libquorvane::server::connection
