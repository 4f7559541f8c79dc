// The controlling side reaching the per-user server by ID over a WebRTC data channel: both run
// with "enable-webrtc" and an "ice-servers" list naming only the test's coturn, on a veth pair in
// the test's network namespace (libnice ignores loopback). Every session here forces the relay,
// so the channel goes through the TURN server ("WebRTC+Relay"); the test ID server carries the
// offer, the answer and the candidates; in the variants it changes a digit of the answer's DTLS
// fingerprint on its way to the client, or bridges a channel of its own to each side.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/headless_frames.h"
#include "tests/support/turn_server.h"

namespace {

using namespace server_e2e;
using headless_e2e::CornerPainter;
using headless_e2e::HeadlessProcess;
using headless_e2e::is_event;
using headless_e2e::kPassword;
using nlohmann::json;

class WebRtcSessionTest : public headless_e2e::HeadlessFramesTest {
 protected:
  void SetUp() override {
    HeadlessFramesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto network = test_support::add_veth_network();
    ASSERT_TRUE(network) << network.error().message();
    auto turn = test_support::TurnServer::start();
    if (!turn && !base::find_executable("turnserver")) GTEST_SKIP() << "coturn is not installed";
    ASSERT_TRUE(turn) << turn.error().message();
    turn_.emplace(std::move(*turn));
  }

  void TearDown() override {
    HeadlessFramesTest::TearDown();
    turn_.reset();
  }

  std::map<std::string, std::string> webrtc_options() const {
    return {{"enable-webrtc", "Y"}, {"ice-servers", turn_->ice_servers_option()}};
  }

  // The test ID server with `--webrtc=mode`, the server and the client both with WebRTC on; the
  // client closes after three decoded frames.
  std::unique_ptr<HeadlessProcess> start_session(const std::string& mode) {
    rendezvous_args_.push_back("--webrtc=" + mode);
    start(webrtc_options());
    if (HasFatalFailure()) return nullptr;
    client_options_ = {{"ice-servers", turn_->ice_servers_option()}};
    client_local_options_ = {{"enable-webrtc", "Y"}};
    return client(kPassword, {"--close-after-frames=3"});
  }

  // The label of the connection the client reports ("setConnectionType": secured, direct, label).
  static std::optional<json> connection_type(HeadlessProcess& c) {
    for (const json& j : c.lines()) {
      if (is_event(j, "call") && j["name"] == "setConnectionType") return j["args"];
    }
    return std::nullopt;
  }

  // Whether the test ID server reported an event starting with `prefix` by now.
  bool has_event(std::string_view prefix) {
    for (const std::string& event : rendezvous_->events(200ms))
      if (event.starts_with(prefix)) return true;
    return false;
  }

  // What the client wrote on standard error and in the log files of its HOME.
  std::string client_log() const {
    std::string text = read_text(home_->root() / "client-log.txt");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(home_->root() / "client-home", ec)) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += read_text(e.path());
    }
    return text;
  }

  std::optional<test_support::TurnServer> turn_;
};

TEST_F(WebRtcSessionTest, TheClientReachesTheServerByIdOverTurnLogsInAndDecodesWhatWasDrawn) {
  auto c = start_session("forward");
  if (HasFatalFailure()) return;
  CornerPainter painter(display_->display());
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 45s);
  painter.stop();
  ASSERT_TRUE(end) << client_diagnostics(*c) << client_log();
  EXPECT_EQ(c->exit_code(5s), 0);
  // The offer crossed to the server, its answer came back unchanged and the candidates of both
  // sides crossed as well; the relay server was never asked.
  EXPECT_TRUE(has_event("ice-forward ")) << client_diagnostics(*c);
  const auto type = connection_type(*c);
  ASSERT_TRUE(type) << client_diagnostics(*c);
  // Not direct: through the TURN server. The secure step of a WebRTC stream refuses a
  // signed identity whose DTLS fingerprint is not the one the stream met, so its passing shows
  // that the identity carries the answer's fingerprint.
  EXPECT_EQ((*type)[1], false) << client_diagnostics(*c);
  EXPECT_EQ((*type)[2], "WebRTC+Relay") << client_diagnostics(*c) << client_log();
  // Secured: the data channel's DTLS, whose key the login bound to the signed identity.
  EXPECT_EQ((*type)[0], true) << client_diagnostics(*c);
  EXPECT_FALSE(has_event("relay-request ")) << client_diagnostics(*c);
  EXPECT_GE((*end)["frames_decoded"].get<int>(), 3);
  expect_frames_match(*c);
  for (const json& j : c->lines())
    EXPECT_FALSE(is_event(j, "msgbox") && j["type"] != "success") << j.dump();
  // The server answered the offer itself.
  EXPECT_EQ(logs().find("left unanswered"), std::string::npos) << diagnostics();
  EXPECT_EQ(client_log().find("possible MITM"), std::string::npos) << client_log();
}

TEST_F(WebRtcSessionTest, AnAnswerWithAChangedFingerprintNeverOpensAndTheRelayCarriesTheSession) {
  auto c = start_session("flip-fingerprint");
  if (HasFatalFailure()) return;
  CornerPainter painter(display_->display());
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 50s);
  painter.stop();
  ASSERT_TRUE(end) << client_diagnostics(*c) << client_log();
  EXPECT_TRUE(has_event("webrtc-answer flipped")) << client_diagnostics(*c);
  const auto type = connection_type(*c);
  ASSERT_TRUE(type) << client_diagnostics(*c);
  EXPECT_EQ(*type, json::array({true, false, "Relay"})) << client_diagnostics(*c) << client_log();
  EXPECT_TRUE(has_event("relay-request ")) << client_diagnostics(*c);
  EXPECT_NE(client_log().find("WebRTC failed: "), std::string::npos) << client_log();
  EXPECT_GE((*end)["frames_decoded"].get<int>(), 3);
  expect_frames_match(*c);
  EXPECT_EQ(logs().find("left unanswered"), std::string::npos) << diagnostics();
}

// The ID server answers the client's offer with a channel of its own and offers the server
// another, bridging the two: the client meets a certificate that the server's signed identity does
// not name, refuses it before anything passes, and the relay carries the session.
TEST_F(WebRtcSessionTest, AManInTheMiddleOfTheChannelIsRefusedAndTheRelayCarriesTheSession) {
  rendezvous_args_.push_back("--ice-servers=" + turn_->ice_servers_option());
  auto c = start_session("mitm");
  if (HasFatalFailure()) return;
  CornerPainter painter(display_->display());
  auto end = c->wait_line([](const json& j) { return is_event(j, "figures"); }, 50s);
  painter.stop();
  ASSERT_TRUE(end) << client_diagnostics(*c) << client_log();
  EXPECT_TRUE(has_event("webrtc-offer mitm")) << client_diagnostics(*c);
  EXPECT_TRUE(has_event("webrtc-answer mitm")) << client_diagnostics(*c);
  EXPECT_NE(client_log().find("WebRTC secure handshake failed (WebRTC DTLS fingerprint not bound "
                              "to peer identity (possible MITM)), falling back to relay"),
            std::string::npos)
      << client_log() << diagnostics();
  const auto type = connection_type(*c);
  ASSERT_TRUE(type) << client_diagnostics(*c);
  EXPECT_EQ(*type, json::array({true, false, "Relay"})) << client_diagnostics(*c) << client_log();
  EXPECT_TRUE(has_event("relay-request ")) << client_diagnostics(*c);
  EXPECT_GE((*end)["frames_decoded"].get<int>(), 3);
  expect_frames_match(*c);
  EXPECT_EQ(logs().find("left unanswered"), std::string::npos) << diagnostics();
}

}  // namespace
