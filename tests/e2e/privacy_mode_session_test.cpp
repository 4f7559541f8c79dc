// A remote-desktop peer asks the per-user server ("--server", a real process on Xvfb) to turn
// privacy mode on. This program has no privacy-mode implementation: with the permission the one
// answer is PrvNotSupported with the fixed text and the peer's key echoed; with the connection
// manager's "privacy_mode" permission off ("enable-privacy-mode" N) it is PrvOnFailedDenied with
// no text. Neither is answered as a facility that is not built.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/vqz_common/transport/framed_stream.h"
#include "tests/e2e/headless_session.h"
#include "tests/e2e/peer_exchange.h"
#include "tools/test-rendezvous/test_peer.h"

namespace {

using namespace server_e2e;
using headless_e2e::kPassword;
using vqz_common::transport::FramedStream;

constexpr const char* kPeerKey = "privacy_mode_impl_e2e";

struct Outcome {
  bool logged_in = false;
  // Every privacy-mode notice that came.
  std::vector<vqz::BackNotification> notices;
};

class PrivacyModeSessionTest : public headless_e2e::PasswordServerTest {
 protected:
  static bool is_privacy_notice(const vqz::Message& m) {
    return m.has_misc() && m.misc().has_back_notification() &&
           m.misc().back_notification().has_privacy_mode_state();
  }

  // Logs in as a remote desktop, asks for privacy mode once, and reads two seconds more after
  // the first answer.
  static asio::awaitable<Outcome> session(test_rendezvous::TestPeer& peer, std::string id) {
    Outcome o;
    auto connection = co_await peer.connect(id);
    if (!connection) co_return o;
    FramedStream& stream = connection->stream;
    auto answer =
        co_await peer_exchange::log_in(stream, id, std::monostate{}, std::string(kPassword));
    o.logged_in = answer && answer->has_peer_info();
    if (!o.logged_in) co_return o;
    vqz::Message toggle;
    auto& request = toggle.mut_misc().mut_toggle_privacy_mode();
    request.impl_key = kPeerKey;
    request.on = true;
    if (!co_await peer_exchange::send(stream, toggle)) co_return o;
    for (std::int64_t ms : {20000, 2000}) {
      auto notice = co_await peer_exchange::receive_until(stream, is_privacy_notice, nullptr, ms);
      if (!notice) break;
      o.notices.push_back(notice->misc().back_notification());
    }
    co_return o;
  }

  void expect_one_answer(std::map<std::string, std::string> options,
                         vqz::BackNotification_PrivacyModeState state, const std::string& details) {
    start_password_server({}, std::move(options));
    if (HasFatalFailure()) return;
    test_rendezvous::TestPeer peer(peer_settings());
    const Outcome o = run(session(peer, id_));
    ASSERT_TRUE(o.logged_in) << diagnostics();
    ASSERT_EQ(o.notices.size(), 1u) << diagnostics();
    EXPECT_EQ(o.notices[0].privacy_mode_state(), state);
    EXPECT_EQ(o.notices[0].details, details);
    EXPECT_EQ(o.notices[0].impl_key, kPeerKey);
    const std::string logs = diagnostics();
    for (const char* facility : {"privacy mode is not built", "Privacy mode is not built"})
      EXPECT_EQ(logs.find(facility), std::string::npos) << facility;
  }
};

TEST_F(PrivacyModeSessionTest, AllowedRequestIsAnsweredNotSupportedWithThePeersKey) {
  expect_one_answer({}, vqz::BackNotification_PrivacyModeState::PrvNotSupported,
                    "Privacy mode is not supported on this host.");
}

TEST_F(PrivacyModeSessionTest, WithoutThePermissionTheRequestIsDenied) {
  expect_one_answer({{"enable-privacy-mode", "N"}},
                    vqz::BackNotification_PrivacyModeState::PrvOnFailedDenied, "");
}

}  // namespace
