// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/common/api_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "libs/base/clock.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/bytes_codec.h"
#include "libs/vqz_common/transport/proxy_test_support.h"
#include "src/common/api_request_test_support.h"

namespace libquorvane::common {
namespace {

using testing::ApiRoadFixture;
using testing::LogCapture;
using testing::run_async;
namespace cfg = vqz_common::config;

class ApiRequestTest : public ApiRoadFixture {
 protected:
  std::string heartbeat() const { return api_base() + "/api/heartbeat"; }
  std::string closed_api() {
    option("api-server", fmt::format("http://127.0.0.1:{}", closed_.port()));
    return fmt::format("http://127.0.0.1:{}/api/heartbeat", closed_.port());
  }

  const vqz_common::transport::testing::ClosedPort closed_;
};

TEST_F(ApiRequestTest, DirectAnswerBelow500IsReturnedWithoutTunnel) {
  auto& server = start_server();
  auto body = run_async(
      http_post_with_fallback(tls_memory_, threads_, api_base() + "/api/nothing", "{}", ""));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"error":"no such endpoint"})");
  EXPECT_EQ(server.count_events("http-proxy", std::chrono::milliseconds(200)), 0u);
}

TEST_F(ApiRequestTest, Direct5xxFallsBackToTheSecuredTunnel) {
  auto& server = start_server({"--http-status=502"});
  auto body = run_async(
      http_post_with_fallback(tls_memory_, threads_, heartbeat() + "?x=1#frag", "{\"a\":1}", ""));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"modified_at":0})");
  EXPECT_EQ(
      server.wait_event("http-proxy"),
      R"(http-proxy secured POST /api/heartbeat?x=1 auth=no type=application/json body={"a":1})");
  auto logs = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logs, "HTTP POST to " + api_base() +
                                        "/api/heartbeat failed or 5xx (result: Ok(502)), trying "
                                        "TCP proxy fallback"),
            1u);
  EXPECT_EQ(LogCapture::count(logs, "Sending POST /api/heartbeat?x=1 via TCP proxy to "), 1u);

  auto status = run_async(http_post_with_status(tls_memory_, threads_, heartbeat(), "{}", ""));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

TEST_F(ApiRequestTest, BothRoadsFailingGiveTheDirectResult) {
  auto& server = start_server({"--http-status=503", "--http-tunnel=error"});
  auto body = run_async(http_post_with_fallback(tls_memory_, threads_, heartbeat(), "{}", ""));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"modified_at":0})");
  EXPECT_TRUE(server.wait_event("http-proxy"));
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(),
                              "TCP proxy fallback also failed: TCP proxy error: upstream request "
                              "failed"),
            1u);

  auto status = run_async(http_post_with_status(tls_memory_, threads_, heartbeat(), "{}", ""));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);
}

TEST_F(ApiRequestTest, DirectFailureTunnelsOnlyForTheApiServer) {
  auto& server = start_server();
  auto url = closed_api();
  auto body = run_async(http_post_with_fallback(tls_memory_, threads_, url, "{}", ""));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(server.wait_event("http-proxy secured POST /api/heartbeat"));

  // Another host (a second-factor message service, say): the direct error, no tunnel.
  option("api-server", "http://api.elsewhere.test:21114");
  auto other = run_async(http_post_with_fallback(tls_memory_, threads_, url, "{}", ""));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().message().starts_with("error sending request for url"));
  EXPECT_EQ(server.count_events("http-proxy", std::chrono::milliseconds(200)), 1u);
}

TEST_F(ApiRequestTest, TunnelOnlyBuildAndWebSocketSwitch) {
  auto& server = start_server();
  cfg::builtin_settings().insert("use-raw-tcp-for-api", "Y");
  auto body = run_async(http_post_with_fallback(tls_memory_, threads_, heartbeat(), "{}", ""));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(server.wait_event("http-proxy secured"));
  EXPECT_EQ(server.count_events("http plain", std::chrono::milliseconds(200)), 0u);

  // With WebSocket in use the tunnel is never taken, not even after a failure.
  option("allow-websocket", "Y");
  ASSERT_TRUE(run_async(http_post_with_fallback(tls_memory_, threads_, heartbeat(), "{}", "")));
  EXPECT_TRUE(server.wait_event("http plain"));
  auto failed = run_async(http_post_with_fallback(tls_memory_, threads_, closed_api(), "{}", ""));
  EXPECT_FALSE(failed);
  EXPECT_EQ(server.count_events("http-proxy", std::chrono::milliseconds(200)), 1u);
}

TEST_F(ApiRequestTest, TunnelAnswerErrors) {
  struct Case {
    const char* mode;
    const char* error;
  };
  for (auto c : std::vector<Case>{{"other", "Unexpected response from TCP proxy"},
                                  {"close", "TCP proxy connection closed without response"},
                                  {"error", "TCP proxy error: upstream request failed"}}) {
    start_server({std::string("--http-tunnel=") + c.mode});
    auto result = run_async(tcp_proxy_post(tls_memory_, threads_, heartbeat(), "{}", ""));
    ASSERT_FALSE(result) << c.mode;
    EXPECT_EQ(result.error().message(), c.error) << c.mode;
  }
  option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(closed_.port()));
  EXPECT_FALSE(run_async(tcp_proxy_post(tls_memory_, threads_, heartbeat(), "{}", "")));
}

// A rendezvous server that announces a frame of 512 MiB (here as its key exchange's offer) and
// streams it: the client refuses it at the header and reads no further, instead of buffering it.
TEST_F(ApiRequestTest, TunnelRefusesAFrameAnnouncedLargerThanAnAnswer) {
  using boost::asio::ip::tcp;
  constexpr std::size_t kAnnounced = std::size_t{512} << 20;
  std::atomic<std::size_t> taken{0};
  vqz_common::transport::testing::ScriptedServer huge([&](tcp::socket& s) {
    std::uint8_t header[4];
    const std::size_t n = vqz_common::transport::BytesCodec::write_header(kAnnounced, header);
    // A send that stalls for a second ends the stream: the client has stopped reading.
    const timeval stall{1, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    if (::send(s.native_handle(), header, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
    const std::vector<std::uint8_t> some(1 << 20, 0x5A);
    while (taken < kAnnounced) {
      const ssize_t sent = ::send(s.native_handle(), some.data(), some.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      taken += static_cast<std::size_t>(sent);
    }
  });
  option("custom-rendezvous-server", "127.0.0.1:" + std::to_string(huge.port()));
  EXPECT_FALSE(run_async(tcp_proxy_post(tls_memory_, threads_, heartbeat(), "{}", "")));
  EXPECT_LT(taken.load(), kTunnelMaxFrame);
}

// Credentials (a bearer token in the header, the account password and codes in a login's body)
// go only over a tunnel the key exchange secured; other requests still go when the server starts
// none.
TEST_F(ApiRequestTest, CredentialsOnlyOverAnEncryptedTunnel) {
  struct Request {
    std::string path, body, header;
  };
  const Request with_credentials[] = {
      {"/api/devices/deploy", "{}", "Authorization: Bearer test-token"},
      {"/api/login", R"({"username":"u","password":"account-password","type":"account"})", ""},
      {"/prefix/api/login?lang=de", R"({"username":"u","tfaCode":"123456"})", ""},
  };
  auto& server = start_server({"--kx=register-first"});
  ASSERT_TRUE(run_async(tcp_proxy_post(tls_memory_, threads_, heartbeat(), "{}", "")));
  EXPECT_TRUE(server.wait_event("http-proxy plain POST /api/heartbeat auth=no"));
  for (const auto& r : with_credentials) {
    auto refused =
        run_async(tcp_proxy_post(tls_memory_, threads_, api_base() + r.path, r.body, r.header));
    ASSERT_FALSE(refused) << r.path;
    EXPECT_NE(refused.error().message().find("not encrypted"), std::string::npos) << r.path;
  }
  EXPECT_EQ(server.count_events("http-proxy", std::chrono::milliseconds(200)), 1u);

  auto& secured = start_server();
  auto body = run_async(tcp_proxy_post(tls_memory_, threads_, api_base() + "/api/devices/deploy",
                                       "{}", "Authorization: Bearer test-token"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"result":"OK"})");
  EXPECT_TRUE(secured.wait_event("http-proxy secured POST /api/devices/deploy auth=yes"));
  ASSERT_TRUE(run_async(tcp_proxy_post(tls_memory_, threads_, api_base() + "/api/login",
                                       with_credentials[1].body, "")));
  EXPECT_TRUE(secured.wait_event("http-proxy secured POST /api/login auth=no"));
}

TEST_F(ApiRequestTest, BlockingPostFromAPlainThread) {
  start_server({"--http-deploy-result=ID_TAKEN"});
  auto body = http_post_blocking(tls_memory_, threads_, api_base() + "/api/devices/deploy",
                                 R"({"id":"1"})", "Authorization: Bearer test-token");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"result":"ID_TAKEN"})");
}

TEST_F(ApiRequestTest, HeartbeatWarningsAreRateLimited) {
  start_server({"--http-tunnel=close"});
  base::FakeClock clock;
  reset_api_log_gates_for_test(clock);
  auto url = closed_api();
  for (int i = 0; i < 10; ++i)
    ASSERT_FALSE(run_async(http_post_with_fallback(tls_memory_, threads_, url, "{}", "")));
  auto logs = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logs, "trying TCP proxy fallback"), 1u);
  EXPECT_EQ(LogCapture::count(logs, "TCP proxy fallback also failed"), 1u);
  clock.advance(std::chrono::seconds(601));
  ASSERT_FALSE(run_async(http_post_with_fallback(tls_memory_, threads_, url, "{}", "")));
  logs = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logs, "trying TCP proxy fallback (x10)"), 1u);
  EXPECT_EQ(
      LogCapture::count(logs, "also failed: TCP proxy connection closed without response (x10)"),
      1u);
}

TEST(ApiRequestHelpers, TunnelHeaders) {
  auto names = [](std::string_view header) {
    std::vector<std::string> out;
    for (const auto& h : proxy_request_headers(header)) out.push_back(h.name + "=" + h.value);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(""), (V{"Content-Type=application/json"}));
  EXPECT_EQ(names("content-type: text/plain"), (V{"content-type=text/plain"}));
  EXPECT_EQ(names("Authorization: Bearer t"),
            (V{"Content-Type=application/json", "Authorization=Bearer t"}));
  EXPECT_EQ(names("Authorization"), (V{"Content-Type=application/json"}));
  EXPECT_EQ(names("A: b: c"), (V{"Content-Type=application/json"}));
}

TEST(ApiRequestHelpers, DirectResultText) {
  EXPECT_EQ(status_or_error_text(PostResult{503, "x"}), "Ok(503)");
  EXPECT_EQ(status_or_error_text(base::make_error("say \"no\"\n")), R"(Err("say \"no\"\n"))");
}

}  // namespace
}  // namespace libquorvane::common
