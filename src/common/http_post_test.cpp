// ctest-label: integration
// ctest-needs: test-rendezvous
#include "src/common/http_post.h"

#include <gtest/gtest.h>

#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/proxy_test_support.h"
#include "src/common/api_request_test_support.h"

namespace libquorvane::common {
namespace {

using testing::ApiRoadFixture;
using testing::LogCapture;
using testing::run_async;
namespace tls = vqz_common::transport;

class HttpPostTest : public ApiRoadFixture {};

TEST_F(HttpPostTest, PlainAddressOneAttemptAndStatusNotJudged) {
  auto& server = start_server({"--http-status=500"});
  auto result =
      run_async(http_post_direct(tls_memory_, api_base() + "/api/heartbeat", R"({"id":"1"})", ""));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->body, R"({"modified_at":0})");
  EXPECT_EQ(server.wait_event("http plain"),
            R"(http plain POST /api/heartbeat auth=no type=application/json body={"id":"1"})");

  // A closed port: one attempt, no retry line.
  const vqz_common::transport::testing::ClosedPort closed;
  const auto port = closed.port();
  auto refused = run_async(
      http_post_direct(tls_memory_, fmt::format("http://127.0.0.1:{}/api/x", port), "{}", ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      fmt::format("error sending request for url (http://127.0.0.1:{}/api/x):", port)))
      << refused.error().message();
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "try again"), 0u);
}

TEST_F(HttpPostTest, ExtraHeaderOnlyWhenItSplitsInTwo) {
  auto& server = start_server();
  struct Case {
    const char* header;
    const char* seen;
  };
  for (auto c :
       std::vector<Case>{{"Authorization: Bearer test-token", "auth=yes type=application/json"},
                         {"Authorization: Bearer: x", "auth=no type=application/json"},
                         {"Authorization", "auth=no type=application/json"}}) {
    ASSERT_TRUE(
        run_async(http_post_direct(tls_memory_, api_base() + "/api/devices/cli", "{}", c.header)));
    auto event = server.wait_event("http plain");
    ASSERT_TRUE(event) << c.header;
    EXPECT_NE(event->find(c.seen), std::string::npos) << c.header << ": " << *event;
  }
}

TEST_F(HttpPostTest, UntrustedCertificateRetriesOnceWithOpenSslWhenInsecureNotAllowed) {
  auto& server = start_server(tls_args());
  trust_nothing();
  auto url = https_base() + "/api/heartbeat";
  auto result = run_async(http_post_direct(tls_memory_, url, "{}", ""));
  ASSERT_FALSE(result);
  EXPECT_EQ(server.count_events("http-tls-failed", std::chrono::milliseconds(200)), 2u);
  auto logs = LogCapture::get().take();
  EXPECT_EQ(LogCapture::count(logs, "try again with NativeTls"), 1u);
  EXPECT_EQ(LogCapture::count(logs, "danger accept invalid cert"), 0u);
  EXPECT_FALSE(tls_memory_.tls_type(url));
}

TEST_F(HttpPostTest, OpenSslThatWorksIsRememberedForTheHost) {
  auto& server = start_server(tls_args());
  trust_server_for_native_only();
  auto url = https_base() + "/api/heartbeat";
  auto first = run_async(http_post_direct(tls_memory_, url, "{}", ""));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(server.count_events("http-tls-failed", std::chrono::milliseconds(200)), 1u);
  EXPECT_EQ(tls_memory_.tls_type(url), tls::TlsType::kNativeTls);

  ASSERT_TRUE(run_async(http_post_direct(tls_memory_, https_base() + "/api/other", "{}", "")));
  EXPECT_EQ(server.count_events("http-tls-failed", std::chrono::milliseconds(200)), 1u);
  EXPECT_EQ(server.count_events("http tls", std::chrono::milliseconds(0)), 2u);
}

TEST_F(HttpPostTest, InsecureFallbackWhenAllowedAndRememberedAfterwards) {
  auto& server = start_server(tls_args());
  trust_nothing();
  option("allow-insecure-tls-fallback", "Y");
  auto url = https_base() + "/api/heartbeat";
  auto first = run_async(http_post_direct(tls_memory_, url, "{}", ""));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(server.count_events("http-tls-failed", std::chrono::milliseconds(200)), 1u);
  EXPECT_EQ(LogCapture::count(LogCapture::get().take(), "danger accept invalid cert"), 1u);
  EXPECT_EQ(tls_memory_.tls_type(url), tls::TlsType::kBuiltinTls);
  EXPECT_EQ(tls_memory_.accept_invalid_certs(url), true);

  ASSERT_TRUE(run_async(http_post_direct(tls_memory_, url, "{}", "")));
  EXPECT_EQ(server.count_events("http-tls-failed", std::chrono::milliseconds(200)), 1u);
}

TEST_F(HttpPostTest, AllRetriesInOrderWhenNothingWorks) {
  start_server();
  option("allow-insecure-tls-fallback", "Y");
  // A TLS client against the plain listener: every TLS kind fails in the handshake.
  auto result = run_async(
      http_post_direct(tls_memory_, "https://" + server_.address("http") + "/api/x", "{}", ""));
  ASSERT_FALSE(result);
  std::vector<std::string> retries;
  for (const auto& line : LogCapture::get().take()) {
    if (line.find("HTTP request failed") != std::string::npos) {
      retries.push_back(line.find("danger") != std::string::npos ? "insecure" : "native");
    }
  }
  EXPECT_EQ(retries, (std::vector<std::string>{"insecure", "native", "insecure"}));
}

TEST_F(HttpPostTest, TlsMemoryOfAnHttpsProxyServesPlainAddresses) {
  EXPECT_EQ(tls_url_for("http://api.test:21114/x"), "http://api.test:21114/x");
  option("proxy-url", "https://proxy.test:8443");
  EXPECT_EQ(tls_url_for("http://api.test:21114/x"), "https://proxy.test:8443");
  EXPECT_EQ(tls_url_for("ws://api.test/x"), "https://proxy.test:8443");
  EXPECT_EQ(tls_url_for("https://api.test/x"), "https://api.test/x");
  option("proxy-url", "socks5://127.0.0.1:1080");
  EXPECT_EQ(tls_url_for("http://api.test:21114/x"), "http://api.test:21114/x");
}

TEST_F(HttpPostTest, ThroughSocks5Proxy) {
  auto binary = base::find_executable("microsocks");
  if (!binary) GTEST_SKIP() << "microsocks is not installed";
  auto& server = start_server();
  auto port = vqz_common::transport::testing::free_port();
  vqz_common::transport::testing::ChildServer socks(
      {*binary, "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
  ASSERT_TRUE(socks.ready());
  option("proxy-url", fmt::format("socks5://127.0.0.1:{}", port));
  auto result = run_async(http_post_direct(tls_memory_, api_base() + "/api/heartbeat", "{}", ""));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(server.wait_event("http plain POST /api/heartbeat"));
}

TEST_F(HttpPostTest, HttpsThroughHttpConnectProxy) {
  auto binary = base::find_executable("tinyproxy");
  if (!binary) GTEST_SKIP() << "tinyproxy is not installed";
  auto& server = start_server(tls_args());
  trust_server_for_native_only();
  auto port = vqz_common::transport::testing::free_port();
  auto conf = home_.root() / "tinyproxy.conf";
  ASSERT_TRUE(base::write_file_atomic(
      conf, fmt::format("Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\nMaxClients 10\n"
                        "LogLevel Critical\nConnectPort {}\n",
                        port, server.port("https"))));
  vqz_common::transport::testing::ChildServer proxy({*binary, "-d", "-c", conf.string()}, port);
  ASSERT_TRUE(proxy.ready());
  option("proxy-url", fmt::format("http://127.0.0.1:{}", port));
  auto result = run_async(http_post_direct(tls_memory_, https_base() + "/api/heartbeat", "{}", ""));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(server.wait_event("http tls POST /api/heartbeat"));
}

}  // namespace
}  // namespace libquorvane::common
