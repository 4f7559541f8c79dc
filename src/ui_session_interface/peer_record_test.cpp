#include "src/ui_session_interface/peer_record.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/log/log_test_support.h"
#include "src/client/io_loop.h"

namespace libquorvane::ui_session_interface {
namespace {

namespace cfg = vqz_common::config;
using cfg::PeerConfig;
using vqz_common::log::LogCapture;

constexpr std::string_view kPeer = "123456789";

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class PeerRecordTest : public cfg::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    lc_.id = std::string(kPeer);
    LogCapture::get().take();
  }
  void stored(const PeerConfig& config) {
    cfg::store_peer_config(config, kPeer);
    lc_.config = cfg::load_peer_config(kPeer);
  }
  PeerConfig on_disk() const { return cfg::load_peer_config(kPeer); }
  // The records this step wrote that speak of passwords.
  std::vector<std::string> password_logs() {
    std::vector<std::string> out;
    for (auto& line : LogCapture::get().take())
      if (line.find("password of") != std::string::npos) out.push_back(line);
    return out;
  }

  client::SessionLoginConfig lc_;
  vqz::PeerInfo info_ = [] {
    vqz::PeerInfo pi;
    pi.username = "alice";
    pi.hostname = "desk";
    pi.platform = "Linux";
    pi.version = "1.3.0";
    return pi;
  }();
};

TEST_F(PeerRecordTest, RemembersOrForgetsThePassword) {
  const auto digest = bytes("0123456789abcdef0123456789abcdef");
  const auto other = bytes("fedcba9876543210fedcba9876543210");
  const std::string salt = "salt";
  const auto plain_digest = client::sha256_concat(bytes("one-shot"), bytes(salt));
  const struct {
    const char* what;
    bool remember;
    std::vector<std::uint8_t> session;
    client::PasswordSource source;
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
    std::vector<std::string> logs;
  } cases[] = {
      {"forget a stored one",
       false,
       {},
       client::PasswordUnset{},
       digest,
       {},
       {"remove password of 123456789"}},
      {"nothing to forget", false, {}, client::PasswordUnset{}, {}, {}, {}},
      {"address book digest kept",
       false,
       digest,
       client::PasswordFromAddressBook{digest},
       {},
       digest,
       {"save ab password of 123456789 to recent"}},
      {"another address book digest",
       false,
       digest,
       client::PasswordFromAddressBook{other},
       other,
       {},
       {"remove password of 123456789"}},
      {"remember a new one",
       true,
       digest,
       client::PasswordUnset{},
       other,
       digest,
       {"remember password of 123456789"}},
      {"remember the same", true, digest, client::PasswordUnset{}, digest, digest, {}},
      {"remember without a digest", true, {}, client::PasswordUnset{}, other, other, {}},
      {"one-shot plain password",
       true,
       plain_digest,
       client::PasswordPlain{"one-shot"},
       {},
       {},
       {}},
      {"plain password of another digest",
       true,
       digest,
       client::PasswordPlain{"one-shot"},
       {},
       digest,
       {"remember password of 123456789"}},
  };
  for (const auto& c : cases) {
    PeerConfig start = cfg::default_peer_config();
    start.password = c.before;
    stored(start);
    LogCapture::get().take();
    lc_.remember = c.remember;
    lc_.password = c.session;
    lc_.password_source = c.source;
    lc_.hash.salt = salt;
    record_peer_login(lc_, info_);
    EXPECT_EQ(on_disk().password, c.after) << c.what;
    EXPECT_EQ(lc_.config.password, c.after) << c.what;
    EXPECT_EQ(password_logs(), c.logs) << c.what;
  }
}

TEST_F(PeerRecordTest, KeepsAKeyboardModeThePeerCanHandle) {
  const struct {
    const char* stored;
    const char* version;
    const char* platform;
    const char* mode;
  } cases[] = {
      {"translate", "1.1.9", "Linux", "legacy"},
      {"translate", "1.2.0", "Linux", "translate"},
      {"", "1.2.0", "Linux", "map"},
      {"", "1.2.0", "android", "legacy"},
      {"", "1.1.9", "Windows", "legacy"},
      {"map", "1.3.0", "Android", "legacy"},
      {"auto", "1.2.0-beta", "Mac OS", "auto"},
      {"foo", "1.0.0", "Linux", "foo"},
  };
  for (const auto& c : cases) {
    PeerConfig start = cfg::default_peer_config();
    start.keyboard_mode = c.stored;
    stored(start);
    info_.version = c.version;
    info_.platform = c.platform;
    record_peer_login(lc_, info_);
    EXPECT_EQ(on_disk().keyboard_mode, c.mode) << c.stored << " " << c.version << " " << c.platform;
  }
}

TEST_F(PeerRecordTest, RecordsThePeerAndTheWayThatWorked) {
  stored(cfg::default_peer_config());
  lc_.version = 7;
  info_.version = "";
  info_.features.mut().privacy_mode = true;
  info_.encoding.mut().h264 = true;
  lc_.other_server = client::OtherServer{"123", "public", "public-key"};
  record_peer_login(lc_, info_);
  EXPECT_EQ(lc_.version, 7) << "an empty version keeps the one recorded before";
  EXPECT_TRUE(lc_.features.privacy_mode);
  ASSERT_TRUE(lc_.supported_encoding);
  EXPECT_TRUE(lc_.supported_encoding->h264);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "peer info supported_encoding:"), 1u);
  auto disk = on_disk();
  EXPECT_EQ(disk.info, (cfg::PeerInfoSerde{"alice", "desk", "Linux"}));
  EXPECT_FALSE(disk.options.contains("other-server-key"));
  EXPECT_FALSE(disk.options.contains("force-always-relay"));

  info_.version = "1.2.4";
  info_.features.reset();
  info_.encoding.reset();
  lc_.other_server = client::OtherServer{"123", "example.net", "their-key"};
  lc_.force_always_relay = true;
  record_peer_login(lc_, info_);
  EXPECT_EQ(lc_.version, client::peer_version_number("1.2.4"));
  EXPECT_FALSE(lc_.features.privacy_mode);
  EXPECT_EQ(lc_.supported_encoding, vqz::SupportedEncoding{});
  disk = on_disk();
  EXPECT_EQ(disk.options.at("other-server-key"), "their-key");
  EXPECT_EQ(disk.options.at("force-always-relay"), "Y");
  EXPECT_EQ(disk, lc_.config);
}

TEST_F(PeerRecordTest, NamesThatAreNotUtf8LoseNothingElseOfTheSettings) {
  PeerConfig start = cfg::default_peer_config();
  start.password = bytes("0123456789abcdef0123456789abcdef");
  start.options["keep"] = "me";
  stored(start);
  lc_.remember = true;
  lc_.password = start.password;
  info_.username = "al\xffice";
  info_.hostname = "\xc3(";
  info_.platform = "Linux\xe2\x82";
  record_peer_login(lc_, info_);
  restart();
  auto disk = on_disk();
  EXPECT_EQ(disk.password, start.password);
  EXPECT_EQ(disk.options.at("keep"), "me");
}

}  // namespace
}  // namespace libquorvane::ui_session_interface
