// unit
#include "src/client/login_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/base/atomic_file.h"
#include "libs/base/build_info.h"
#include "libs/vqz_common/compress/compress.h"
#include "libs/vqz_common/config/password_security.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/client/session_test_support.h"
#include "tests/support/temp_home.h"

namespace libquorvane::client {
namespace {

namespace fs = std::filesystem;
using testing::TestSession;

std::vector<std::uint8_t> sha(std::string_view a, std::string_view b) {
  return sha256_concat({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                       {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}
std::vector<std::uint8_t> sha(const std::vector<std::uint8_t>& a, std::string_view b) {
  return sha256_concat(a, {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

const vqz::Hash kHash = [] {
  vqz::Hash h;
  h.salt = "salt-1";
  h.challenge = "challenge-1";
  return h;
}();

class LoginHashTest : public ::testing::Test {
 protected:
  test_support::TempHome home_;
  fs::path cache_ = home_.root() / "ab_cache";
  std::string token_ = "token-A";
  std::string default_password_;

  LoginSources sources() {
    LoginSources s;
    s.access_token = [this] { return token_; };
    s.address_book_path = [this] { return cache_; };
    s.default_password = [this] { return default_password_; };
    return s;
  }

  void write_cache(std::string_view json) {
    std::vector<std::uint8_t> plain(json.begin(), json.end());
    auto packed = vqz_common::compress::compress(plain);
    auto sealed = vqz_common::config::symmetric_crypt(packed, true);
    ASSERT_TRUE(sealed);
    std::ofstream(cache_, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()),
               static_cast<std::streamsize>(sealed->size()));
  }
  void write_book(std::string_view book, const std::vector<std::uint8_t>& digest,
                  std::string_view token = "token-A") {
    write_cache(fmt::format(
        R"({{"access_token":"{}","ab_entries":[{{"name":"Other","peers":[{{"id":"123456789","hash":"AAAA"}}]}},
            {{"name":"{}","peers":[{{"id":"5"}},{{"id":"123456789","hash":"{}"}}]}}]}})",
        token, book, vqz_common::config::base64_encode(digest)));
  }

  // Runs the challenge answer and returns what the peer received (none when nothing came).
  std::optional<vqz::LoginRequest> answer(TestSession& t, std::string preset = "",
                                          vqz::Hash hash = kHash) {
    boost::asio::io_context io;
    auto pair = testing::sealed_pair(io);
    testing::run_on(io, handle_login_hash(t.session, hash, preset, pair.ours, sources()));
    auto got = testing::run_on(io, testing::next_message(pair.peer, 200));
    if (!got || !got->has_login_request()) return std::nullopt;
    return got->login_request();
  }
};

std::vector<std::uint8_t> bytes_of(const base::proto::Bytes& b) { return {b.begin(), b.end()}; }

// Where the digest comes from, highest first: a one-shot shared password, a digest already held,
// the preset, the saved peer password, the personal address book, the built-in default.
TEST_F(LoginHashTest, PrecedenceOfPasswordSources) {
  const auto saved = sha("saved", kHash.salt);
  const auto held = sha("held", kHash.salt);
  const auto book = sha("book", kHash.salt);
  struct Case {
    const char* name;
    std::optional<std::string> shared;
    bool has_held, has_saved, has_book;
    std::string preset, fallback;
    std::vector<std::uint8_t> digest;
    PasswordSource source;
  };
  const std::vector<Case> cases = {
      {"shared beats all", "s1", true, true, true, "pre", "dflt", sha("s1", kHash.salt),
       PasswordPlain{"s1"}},
      {"empty shared changes nothing", "", false, true, false, "", "", saved, PasswordUnset{}},
      {"held beats preset", std::nullopt, true, true, true, "pre", "dflt", held, PasswordUnset{}},
      {"preset beats saved", std::nullopt, false, true, true, "pre", "dflt", sha("pre", kHash.salt),
       PasswordUnset{}},
      {"saved beats book", std::nullopt, false, true, true, "", "dflt", saved, PasswordUnset{}},
      {"book beats default", std::nullopt, false, false, true, "", "dflt", book,
       PasswordFromAddressBook{book}},
      {"default last", std::nullopt, false, false, false, "", "dflt", sha("dflt", kHash.salt),
       PasswordPlain{"dflt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSession t;
    t.session.lc->write([&](SessionLoginConfig& lc) {
      lc.shared_password = c.shared;
      if (c.has_held) lc.password = held;
      if (c.has_saved) lc.config.password = saved;
    });
    fs::remove(cache_);
    if (c.has_book) write_book("My address book", book);
    default_password_ = c.fallback;
    auto req = answer(t, c.preset);
    ASSERT_TRUE(req);
    EXPECT_EQ(bytes_of(req->password), sha(c.digest, kHash.challenge));
    auto lc = t.session.lc->snapshot();
    EXPECT_EQ(lc.password, c.digest);
    EXPECT_EQ(lc.password_source, c.source);
    EXPECT_FALSE(lc.shared_password.has_value());
    EXPECT_EQ(lc.hash, kHash);
    EXPECT_TRUE(t.ui->calls().empty());
  }
}

TEST_F(LoginHashTest, NoSourceSendsEmptyPasswordAfterOnePrompt) {
  TestSession t;
  auto req = answer(t);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->password.empty());
  EXPECT_EQ(t.ui->calls(), std::vector<std::string>{"msgbox input-password|Password Required||"});
  // The request carries what this side is.
  EXPECT_EQ(req->username, "123456789");
  EXPECT_EQ(req->my_platform, "Linux");
  EXPECT_EQ(req->version, base::kVersion);
  EXPECT_TRUE(req->video_ack_required);
  EXPECT_NE(req->session_id, 0u);
  ASSERT_TRUE(req->option && req->option->supported_decoding);
  EXPECT_GT(req->option->supported_decoding->ability_vp9, 0);
  EXPECT_EQ(req->option->supported_decoding->ability_h264, 0);
}

// Address books that do not count: another token (one character off, the file kept), a book
// whose name differs in letter case, a digest that is not 32 bytes.
TEST_F(LoginHashTest, AddressBookEntriesThatDoNotCount) {
  const auto book = sha("book", kHash.salt);
  struct Case {
    const char* name;
    std::string book_name;
    std::vector<std::uint8_t> digest;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"token off by one", "My address book", book, "token-B"},
      {"name in other case", "my address book", book, "token-A"},
      {"short digest", "Legacy address book", std::vector<std::uint8_t>(16, 7), "token-A"},
      {"long digest", "Legacy address book", std::vector<std::uint8_t>(33, 7), "token-A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSession t;
    write_book(c.book_name, c.digest, c.token);
    auto req = answer(t);
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->password.empty());
    EXPECT_TRUE(fs::exists(cache_));
  }
  // The same cache under the right name and token is found.
  TestSession t;
  write_book("Legacy address book", book);
  auto req = answer(t);
  ASSERT_TRUE(req);
  EXPECT_EQ(bytes_of(req->password), sha(book, kHash.challenge));
}

TEST_F(LoginHashTest, CorruptCacheIsSetAsideAndReadErrorLeavesIt) {
  auto broken = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(cache_.parent_path()))
      n += e.path().filename().string().starts_with("ab_cache.broken-");
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> corrupt = {
      {"not sealed", [&] { std::ofstream(cache_) << "garbage that is no sealed box"; }},
      {"sealed but not zstd",
       [&] {
         auto sealed = vqz_common::config::symmetric_crypt({1, 2, 3, 4}, true);
         std::ofstream(cache_, std::ios::binary)
             .write(reinterpret_cast<const char*>(sealed->data()),
                    static_cast<std::streamsize>(sealed->size()));
       }},
      {"not json", [&] { write_cache("{\"access_token\": [}"); }},
      {"not utf-8 json", [&] { write_cache("\xff\xfe{\x80"); }},
  };
  int aside = 0;
  for (const auto& c : corrupt) {
    SCOPED_TRACE(c.name);
    c.make();
    TestSession t;
    auto req = answer(t);
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->password.empty());
    EXPECT_FALSE(fs::exists(cache_));
    EXPECT_EQ(broken(), ++aside);
    // A second connect behaves as with no cache.
    TestSession again;
    ASSERT_TRUE(answer(again));
    EXPECT_EQ(broken(), aside);
  }
  // A cache that cannot be read is no proof of corruption: it stays.
  fs::create_directory(cache_);
  TestSession t;
  ASSERT_TRUE(answer(t));
  EXPECT_TRUE(fs::is_directory(cache_));
  EXPECT_EQ(broken(), aside);
  // Nor is a file whose read fails (the start of /proc/self/mem reads as an I/O error).
  cache_ = "/proc/self/mem";
  TestSession u;
  auto req = answer(u);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->password.empty());
}

TEST_F(LoginHashTest, TerminalAdministratorAsksInsteadOfSending) {
  for (bool known : {true, false}) {
    SCOPED_TRACE(known);
    TestSession t("123456789", kConnTerminal);
    const auto saved = sha("saved", kHash.salt);
    t.session.lc->write([&](SessionLoginConfig& lc) {
      lc.terminal_admin = true;
      if (known) lc.config.password = saved;
    });
    EXPECT_FALSE(answer(t));
    EXPECT_EQ(t.ui->calls(),
              std::vector<std::string>{known ? "msgbox terminal-admin-login|||"
                                             : "msgbox terminal-admin-login-password|||"});
    EXPECT_EQ(t.session.lc->snapshot().password, known ? saved : std::vector<std::uint8_t>());
  }
}

TEST_F(LoginHashTest, SameDigestDifferentChallengesDifferentAnswers) {
  TestSession t;
  t.session.lc->write([](SessionLoginConfig& lc) { lc.shared_password = "pw"; });
  auto first = answer(t);
  const auto digest = t.session.lc->snapshot().password;
  vqz::Hash other = kHash;
  other.challenge = "challenge-2";
  auto second = answer(t, "", other);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(t.session.lc->snapshot().password, digest);
  EXPECT_EQ(digest, sha("pw", kHash.salt));
  EXPECT_NE(bytes_of(first->password), bytes_of(second->password));
  EXPECT_EQ(bytes_of(second->password), sha(digest, "challenge-2"));
}

// No password, digest or answer reaches the log, whatever source it came from.
TEST_F(LoginHashTest, SecretsNeverLogged) {
  auto& capture = vqz_common::log::LogCapture::get();
  capture.clear();
  default_password_ = "dflt-secret-771";
  write_cache("{\"access_token\": [}");  // a corrupt cache is logged, its content is not
  TestSession t;
  t.session.lc->write([](SessionLoginConfig& c) { c.shared_password = "shared-secret-772"; });
  ASSERT_TRUE(answer(t, "preset-secret-773"));
  TestSession u;
  ASSERT_TRUE(answer(u));
  const std::string text = capture.text();
  EXPECT_NE(text.find("ab_cache"), std::string::npos);  // the capture sees this test's records
  for (const char* secret : {"dflt-secret-771", "shared-secret-772", "preset-secret-773"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The login asks for the image quality stored for the peer: a preset by its value, a custom
// percentage in bits 8 to 19, anything else for nothing (the peer keeps its own default).
TEST_F(LoginHashTest, TheLoginCarriesTheStoredImageQuality) {
  struct Case {
    const char* stored;
    std::vector<std::int32_t> custom;
    vqz::ImageQuality preset;
    std::int32_t custom_bits;
  };
  const std::vector<Case> cases = {
      {"best", {}, vqz::ImageQuality::Best, 0},
      {"balanced", {}, vqz::ImageQuality::Balanced, 0},
      {"low", {77}, vqz::ImageQuality::Low, 0},
      {"custom", {77}, vqz::ImageQuality::NotSet, 77 << 8},
      {"custom", {}, vqz::ImageQuality::NotSet, 0},
      {"medium", {77}, vqz::ImageQuality::NotSet, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TestSession t;
    t.session.lc->write([&](SessionLoginConfig& lc) {
      lc.config.image_quality = c.stored;
      lc.config.custom_image_quality = c.custom;
    });
    auto req = answer(t, "pre");
    ASSERT_TRUE(req && req->option);
    EXPECT_EQ(req->option->image_quality, c.preset);
    EXPECT_EQ(req->option->custom_image_quality, c.custom_bits);
    EXPECT_TRUE(req->option->supported_decoding);
  }
}

// A file-transfer login opens the folder remembered for the peer's user ("remote_dir" holds an
// object from user names to folders) and lists hidden files whenever "remote_show_hidden" is set.
TEST_F(LoginHashTest, AFileTransferLoginOpensTheRememberedFolder) {
  struct Case {
    const char* remote_dir;
    const char* show_hidden;
    const char* dir;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {R"({"bob":"/b","alice":"/srv/share"})", "Y", "/srv/share", true},
      {R"({"bob":"/b"})", "1", "", true},
      {"/plain/path", "", "", false},
      {nullptr, nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_dir ? c.remote_dir : "unset");
    TestSession t;
    t.session.lc->write([&](SessionLoginConfig& lc) {
      lc.conn_type = kConnFileTransfer;
      lc.config.info.username = "alice";
      if (c.remote_dir) lc.config.options["remote_dir"] = c.remote_dir;
      if (c.show_hidden) lc.config.options["remote_show_hidden"] = c.show_hidden;
    });
    auto req = answer(t, "pre");
    ASSERT_TRUE(req && req->has_file_transfer());
    EXPECT_EQ(req->file_transfer().dir, c.dir);
    EXPECT_EQ(req->file_transfer().show_hidden, c.hidden);
  }
}

// A pick is stored in the peer's settings file and told to the peer; a preset also brings the
// frame rate back to 30 unless a lower custom rate was chosen.
TEST_F(LoginHashTest, APickedImageQualityIsStoredAndSent) {
  boost::asio::io_context io;
  TestSession t;
  auto items = vqz_common::runtime::make_unbounded_channel<SessionData>(io.get_executor());
  t.session.sender->replace(items.sender);
  items.sender.reset();
  auto sent = [&] {
    std::vector<vqz::OptionMessage> options;
    while (auto item = items.receiver.try_receive()) {
      auto* message = std::get_if<SessionData::Message>(&item->item);
      if (message && message->message.has_misc() && message->message.misc().has_option())
        options.push_back(message->message.misc().option());
      else
        ADD_FAILURE() << "not an option message";
    }
    return options;
  };
  auto stored = [&] { return vqz_common::config::load_peer_config("123456789"); };

  t.session.save_image_quality("best");
  auto options = sent();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].image_quality, vqz::ImageQuality::Best);
  EXPECT_EQ(options[1].custom_fps, 30);
  EXPECT_EQ(stored().image_quality, "best");

  t.session.save_custom_image_quality(50);
  options = sent();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].custom_image_quality, 12800);
  EXPECT_EQ(options[0].image_quality, vqz::ImageQuality::NotSet);
  EXPECT_EQ(stored().image_quality, "custom");
  EXPECT_EQ(stored().custom_image_quality, std::vector<std::int32_t>{50});
  EXPECT_EQ(t.session.lc->snapshot().config.image_quality, "custom");

  // "custom" alone sends nothing; a name that is no preset is stored and asks only for the rate,
  // which a custom rate of 1 to 29 keeps.
  t.session.save_image_quality("custom");
  EXPECT_TRUE(sent().empty());
  t.session.lc->write([](SessionLoginConfig& c) { c.custom_fps = 20; });
  t.session.save_image_quality("medium");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(stored().image_quality, "medium");
  EXPECT_EQ(stored().custom_image_quality, std::vector<std::int32_t>{50});
}

TEST(LoginConfigCell, MarksAndRelayFlags) {
  LoginConfigCell lc;
  EXPECT_TRUE(get_relay_only(lc));
  EXPECT_TRUE(get_webrtc_turn_only(lc));
  EXPECT_FALSE(lc.snapshot().direct.has_value());
  lc_set_direct(lc, false);
  lc_set_received(lc, true);
  EXPECT_EQ(lc.snapshot().direct, std::optional<bool>(false));
  EXPECT_TRUE(lc.snapshot().received);
}

// The count of failed direct connections goes into the peer's file as it is now: a password the
// main window forgot while the session ran stays forgotten.
TEST(DirectFailures, CountedIntoTheFileAsItIsNow) {
  namespace cfg = vqz_common::config;
  test_support::TempHome home;
  cfg::PeerConfig saved = cfg::default_peer_config();
  saved.password = {1, 2, 3};
  cfg::store_peer_config(saved, "123456789");
  SessionLoginConfig lc;
  lc.id = "123456789";
  lc.relay_only = false;
  lc.config = cfg::load_peer_config(lc.id);
  cfg::PeerConfig forgotten = cfg::load_peer_config(lc.id);
  forgotten.password.clear();
  cfg::store_peer_config(forgotten, lc.id);

  lc.count_direct_failure(false);
  EXPECT_EQ(lc.direct_failures, 1);
  EXPECT_EQ(cfg::load_peer_config(lc.id).direct_failures, 1);
  EXPECT_TRUE(cfg::load_peer_config(lc.id).password.empty());
  lc.count_direct_failure(true);
  EXPECT_EQ(cfg::load_peer_config(lc.id).direct_failures, 0);
  // A forced relay is no failure of the direct road.
  lc.force_always_relay = true;
  lc.count_direct_failure(false);
  EXPECT_EQ(lc.direct_failures, 0);
}

// A dropped connection soon after "restart_remote_device" is the restart, not an error: up to
// 299 s after the request, and whenever the clock reads earlier than the request.
TEST(RestartInProgress, ThreeHundredSecondsAfterTheRequest) {
  constexpr std::int64_t kAsked = 1'700'000'000'000;
  struct Case {
    bool restarting;
    std::int64_t now_ms;
    bool in_progress;
  };
  const Case cases[] = {
      {true, kAsked, true},
      {true, kAsked + 299'000, true},
      {true, kAsked + 299'999, true},
      {true, kAsked + 300'000, false},
      {true, kAsked + 3'600'000, false},
      {true, kAsked - 1, true},  // the clock went back
      {false, kAsked + 1'000, false},
  };
  for (const auto& c : cases) {
    SessionLoginConfig lc;
    lc.restarting = c.restarting;
    lc.restart_time_ms = kAsked;
    EXPECT_EQ(lc.restart_in_progress(c.now_ms), c.in_progress)
        << c.restarting << " " << c.now_ms - kAsked;
  }
}

}  // namespace
}  // namespace libquorvane::client
