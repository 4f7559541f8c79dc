#include "src/ui_session_interface/peer_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "libs/vqz_common/config/config_test_fixture.h"
#include "src/client/io_loop.h"
#include "src/ui_session_interface/fake_peer_info_session.h"

namespace libquorvane::ui_session_interface {
namespace {

namespace cfg = vqz_common::config;
using client::SessionLoginConfig;
using Lines = std::vector<std::string>;

constexpr std::string_view kPeer = "123456789";

vqz::DisplayInfo display(std::int32_t x, std::int32_t width) {
  vqz::DisplayInfo d;
  d.x = x;
  d.width = width;
  d.height = 1080;
  return d;
}

// The lines that start with `prefix`.
Lines with_prefix(const Lines& lines, std::string_view prefix) {
  Lines out;
  for (const auto& line : lines)
    if (line.starts_with(prefix)) out.push_back(line);
  return out;
}

class PeerInfoTest : public cfg::testing::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    lc_->write([](SessionLoginConfig& c) {
      c.id = std::string(kPeer);
      c.config = cfg::default_peer_config();
    });
    info_.username = "alice";
    info_.platform = "Linux";
    info_.version = "1.3.0";
    info_.displays.push_back(display(0, 1920));
    info_.displays.push_back(display(1920, 1280));
    deps_.lc = lc_;
    deps_.session = session_;
    deps_.keyboard_grab = &grab_;
    deps_.clock = &clock_;
    deps_.start_thread = [this](std::function<void()> body) {
      session_->note("thread");
      body();
    };
    deps_.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
  }
  void kind(std::uint8_t conn_type) {
    lc_->write([&](SessionLoginConfig& c) { c.conn_type = conn_type; });
  }
  void config(const std::function<void(cfg::PeerConfig&)>& change) {
    lc_->write([&](SessionLoginConfig& c) { change(c.config); });
  }
  Lines handle() {
    session_->clear();
    session_handle_peer_info(deps_, info_);
    return session_->calls();
  }

  std::shared_ptr<client::LoginConfigCell> lc_ = std::make_shared<client::LoginConfigCell>();
  std::shared_ptr<FakePeerInfoSession> session_ = std::make_shared<FakePeerInfoSession>();
  int grabs_ = 0;
  KeyboardGrabOnce grab_{[this] { ++grabs_; }};
  base::FakeClock clock_;
  std::vector<std::chrono::milliseconds> slept_;
  PeerInfoDeps deps_;
  vqz::PeerInfo info_;
};

TEST_F(PeerInfoTest, DesktopSessionRunsItsStepsInOrder) {
  info_.current_display = 1;
  EXPECT_EQ(handle(), (Lines{"set_display 1920 0 1280 1080", "call updatePrivacyMode []",
                             "clear_note", "update_pi alice",
                             "msgbox success|Successful|Connected, waiting for image...|"}));
  auto [peer_info, platform, stored] = lc_->read([](const SessionLoginConfig& c) {
    return std::tuple(c.peer_info, c.peer_platform, c.config.info.username);
  });
  ASSERT_TRUE(peer_info);
  EXPECT_EQ(peer_info->current_display, 1);
  EXPECT_EQ(platform, "Linux");
  EXPECT_EQ(stored, "alice");
  EXPECT_EQ(cfg::load_peer_config(kPeer).info.username, "alice");
  EXPECT_EQ(grabs_, 1);
}

TEST_F(PeerInfoTest, OldPeersLoseTheRestartPermission) {
  const struct {
    const char* version;
    bool told;
  } cases[] = {{"1.1.9", true}, {"1.1.10", false}, {"1.1.10-beta", false}, {"", true}};
  for (const auto& c : cases) {
    info_.version = c.version;
    EXPECT_EQ(with_prefix(handle(), "call setPermission"),
              c.told ? Lines{R"(call setPermission ["restart",false])"} : Lines{})
        << c.version;
  }
}

TEST_F(PeerInfoTest, ACurrentDisplayOutOfRangeIsDisplayZero) {
  for (int current : {5, 2, -1}) {
    info_.current_display = current;
    EXPECT_EQ(with_prefix(handle(), "set_display"), Lines{"set_display 0 0 1920 1080"}) << current;
  }
}

TEST_F(PeerInfoTest, FileTransferNeedsAUserOrADesktopSession) {
  kind(client::kConnFileTransfer);
  info_.username = "";
  info_.version = "1.1.9";
  EXPECT_EQ(handle(),
            (Lines{R"(call setPermission ["restart",false])",
                   "msgbox error|Error|No active console user logged on, please connect and logon "
                   "first.|"}));

  auto& sessions = info_.windows_sessions.mut();
  sessions.sessions.push_back({});
  sessions.sessions.back().sid = 3;
  sessions.sessions.back().name = "console";
  info_.version = "1.3.0";
  EXPECT_EQ(handle(),
            (Lines{"call updatePrivacyMode []", "clear_note", "update_pi ", "call closeSuccess []",
                   R"(call setMultipleWindowsSession [[{"name":"console","sid":"3"}]])"}));
  EXPECT_EQ(grabs_, 0) << "only a desktop session grabs the keyboard";
}

TEST_F(PeerInfoTest, NoDisplaysEndsWithItsOwnBox) {
  info_.displays.clear();
  const struct {
    std::uint8_t kind;
    const char* box;
  } cases[] = {{client::kConnDefault, "msgbox error|Error|No displays|"},
               {client::kConnViewCamera, "msgbox error|Error|No cameras|"}};
  for (const auto& c : cases) {
    kind(c.kind);
    EXPECT_EQ(handle(), (Lines{"call updatePrivacyMode []", c.box}));
    EXPECT_EQ(cfg::load_peer_config(kPeer).info.username, "alice") << "the peer is recorded";
  }
  // Kinds without displays go on.
  for (auto k : {client::kConnPortForward, client::kConnRdp, client::kConnTerminal}) {
    kind(k);
    EXPECT_EQ(handle(), (Lines{"call updatePrivacyMode []", "clear_note", "update_pi alice"}));
  }
}

TEST_F(PeerInfoTest, AStoredCustomResolutionIsAskedForByThePeersVersion) {
  info_.current_display = 1;
  auto stored = cfg::default_peer_config();
  stored.custom_resolutions["1"] = {1600, 900};
  cfg::store_peer_config(stored, kPeer);
  config([&](cfg::PeerConfig& c) { c = stored; });
  clock_.advance(std::chrono::seconds(5));
  for (const char* version : {"1.2.3", "1.2.4"}) {
    session_->take_sent();
    lc_->write([&](SessionLoginConfig& lc) { lc.version = client::peer_version_number(version); });
    auto calls = handle();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "last_display_change 5000000000 1 1600 900");
    EXPECT_TRUE(calls[1].starts_with("send ")) << calls[1];
    auto sent = session_->take_sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].has_misc());
    const auto& misc = sent[0].misc();
    if (std::string_view(version) == "1.2.3") {
      ASSERT_TRUE(misc.has_change_resolution()) << version;
      EXPECT_EQ(misc.change_resolution().width, 1600);
      EXPECT_EQ(misc.change_resolution().height, 900);
    } else {
      ASSERT_TRUE(misc.has_change_display_resolution()) << version;
      EXPECT_EQ(misc.change_display_resolution().display, 1);
      EXPECT_EQ(misc.change_display_resolution().resolution->width, 1600);
      EXPECT_EQ(misc.change_display_resolution().resolution->height, 900);
    }
  }
  info_.current_display = 0;
  EXPECT_EQ(with_prefix(handle(), "send"), Lines{}) << "display 0 has no stored resolution";
}

TEST_F(PeerInfoTest, AutomaticLoginTypesOrSendsTheOsPassword) {
  const struct {
    const char* what;
    bool auto_login;
    bool lock_after;
    const char* platform;
    const char* version;
    Lines expected;
  } cases[] = {
      {"lock after session end off", true, false, "Windows", "1.5.1", {}},
      {"auto-login unset", false, true, "Windows", "1.5.1", {}},
      {"Linux peer", true, true, "Linux", "1.5.1", {"input_os_password secret true"}},
      {"old Windows peer", true, true, "Windows", "1.5.0", {"input_os_password secret true"}},
      {"Windows peer", true, true, "Windows", "1.5.1", {"thread", "send_activation_input"}},
      {"Mac peer", true, true, "Mac OS", "1.6.0", {"thread", "send_activation_input"}},
  };
  for (const auto& c : cases) {
    config([&](cfg::PeerConfig& p) {
      p.options["auto-login"] = c.auto_login ? "Y" : "";
      p.options["os-password"] = "secret";
      p.lock_after_session_end = c.lock_after;
    });
    info_.platform = c.platform;
    info_.version = c.version;
    slept_.clear();
    auto calls = handle();
    Lines login;
    for (const auto& line : calls)
      if (line == "thread" || line.starts_with("send_activation") ||
          line.starts_with("input_os_password"))
        login.push_back(line);
    EXPECT_EQ(login, c.expected) << c.what;
    auto sent = session_->take_sent();
    if (login.size() == 2) {
      // The login follows the waking input after the delay, on the thread.
      EXPECT_EQ(slept_, std::vector{kOsLoginDelay}) << c.what;
      auto wake = std::find(calls.begin(), calls.end(), "send_activation_input");
      auto send = std::find_if(calls.begin(), calls.end(),
                               [](const std::string& line) { return line.starts_with("send "); });
      EXPECT_LT(wake, send) << c.what;
      ASSERT_EQ(sent.size(), 1u) << c.what;
      ASSERT_TRUE(sent[0].has_os_login()) << c.what;
      EXPECT_EQ(sent[0].os_login().username, "");
      EXPECT_EQ(sent[0].os_login().password, "secret");
    } else {
      EXPECT_TRUE(sent.empty()) << c.what;
    }
  }
}

TEST_F(PeerInfoTest, DesktopSessionsAreOfferedUnlessTheChosenOneIsCurrent) {
  auto& sessions = info_.windows_sessions.mut();
  sessions.current_sid = 2;
  for (auto [sid, name] : {std::pair{1u, "Alice"}, std::pair{2u, "B\xffob"}}) {
    sessions.sessions.push_back({});
    sessions.sessions.back().sid = sid;
    sessions.sessions.back().name = name;
  }
  const Lines offer = {
      "call setMultipleWindowsSession "
      "[[{\"name\":\"Alice\",\"sid\":\"1\"},{\"name\":\"B\xEF\xBF\xBDob\",\"sid\":\"2\"}]]"};
  EXPECT_EQ(with_prefix(handle(), "call setMultipleWindowsSession"), offer);
  lc_->write([](SessionLoginConfig& c) { c.selected_windows_session_id = "1"; });
  EXPECT_EQ(with_prefix(handle(), "call setMultipleWindowsSession"), offer);
  lc_->write([](SessionLoginConfig& c) { c.selected_windows_session_id = "2"; });
  auto calls = handle();
  EXPECT_EQ(with_prefix(calls, "call setMultipleWindowsSession"), Lines{});
  EXPECT_EQ(calls.back(), "select_windows_session 2");
}

TEST_F(PeerInfoTest, TheKeyboardGrabStartsOncePerProcess) {
  handle();
  // A second session window of the same process shares the mark.
  auto other = std::make_shared<client::LoginConfigCell>();
  other->write([](SessionLoginConfig& c) { c.id = "987654321"; });
  PeerInfoDeps second = deps_;
  second.lc = other;
  session_handle_peer_info(second, info_);
  handle();
  EXPECT_EQ(grabs_, 1);
  EXPECT_TRUE(grab_.started());
}

TEST(KeyboardGrabOnce, ManySessionsAtOnceStartOneGrab) {
  std::atomic<int> grabs = 0;
  KeyboardGrabOnce grab([&] { ++grabs; });
  std::vector<std::thread> sessions;
  for (int t = 0; t < 8; ++t)
    sessions.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) grab.start();
    });
  for (auto& s : sessions) s.join();
  EXPECT_EQ(grabs, 1);
}

}  // namespace
}  // namespace libquorvane::ui_session_interface
