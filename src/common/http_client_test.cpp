// The HTTP client's road through an HTTPS proxy on loopback, with a certificate the test made:
// the proxy's credentials go only over a TLS hop whose certificate verified.

#include "src/common/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "libs/vqz_common/transport/proxy_test_support.h"
#include "libs/vqz_common/transport/tls_test_support.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_home.h"

namespace libquorvane::common {
namespace {

namespace tls = vqz_common::transport;
using asio::ip::tcp;

// An HTTPS proxy that grants every CONNECT and then answers the tunnelled request itself.
class HttpsProxyRoad : public tls::testing::TlsRecordsFixture {
 protected:
  std::unique_ptr<tls::testing::ScriptedServer> start() {
    auto ctx = tls::testing::server_context(cert_);
    return std::make_unique<tls::testing::ScriptedServer>([this, ctx](tcp::socket& s) {
      asio::ssl::stream<tcp::socket&> tls_stream(s, *ctx);
      boost::system::error_code ec;
      tls_stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      asio::streambuf buf;
      asio::read_until(tls_stream, buf, "\r\n\r\n", ec);
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        connects_.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      }
      asio::write(tls_stream, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")), ec);
      asio::streambuf request;
      asio::read_until(tls_stream, request, "\r\n\r\n", ec);
      asio::write(tls_stream,
                  asio::buffer(std::string(
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
                  ec);
      tls_stream.shutdown(ec);
    });
  }
  std::vector<std::string> connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }

  tls::testing::TestCertificate cert_ = tls::testing::make_self_signed_certificate();
  test_support::TempDir roots_dir_;
  std::mutex mutex_;
  std::vector<std::string> connects_;
};

TEST_F(HttpsProxyRoad, CredentialsOnlyReachAProxyWhoseCertificateVerified) {
  struct Case {
    const char* name;
    bool trusted;         // the proxy's certificate is among the roots
    bool accept_invalid;  // the client accepts certificates that do not verify
    bool credentials_sent;
  };
  for (const Case& c : {Case{"unverified hop", false, true, false},
                        Case{"verified hop, insecure client", true, true, true},
                        Case{"verified hop", true, false, true}}) {
    SCOPED_TRACE(c.name);
    std::optional<tls::testing::TrustStoreOverride> trust;
    if (c.trusted) trust.emplace(roots_dir_.path(), cert_.cert_pem);
    {
      std::lock_guard lock(mutex_);
      connects_.clear();
    }
    auto proxy = start();
    vqz_common::config::Socks5Server settings;
    settings.proxy = fmt::format("https://127.0.0.1:{}", proxy->port());
    settings.username = "user";
    settings.password = "secret";
    HttpClient client(TlsType::kBuiltinTls, c.accept_invalid, settings);
    HttpRequest request;
    request.url = "http://api.test:21114/api/heartbeat";
    request.timeout = std::chrono::seconds(20);
    auto response = test_support::run(client.send(request));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "ok");
    ASSERT_EQ(connects().size(), 1u);
    EXPECT_EQ(connects()[0].find("Proxy-Authorization") != std::string::npos, c.credentials_sent)
        << connects()[0];
  }
}

}  // namespace
}  // namespace libquorvane::common
