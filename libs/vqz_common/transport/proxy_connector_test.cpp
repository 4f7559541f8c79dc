// ctest-label: integration
#include "libs/vqz_common/transport/proxy_connector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <fstream>

#include "libs/vqz_common/config/config_options.h"
#include "libs/vqz_common/config/config_test_fixture.h"
#include "libs/vqz_common/transport/any_stream_test_support.h"
#include "libs/vqz_common/transport/proxy_test_support.h"
#include "libs/vqz_common/transport/tls_settings.h"
#include "libs/vqz_common/transport/tls_test_support.h"
#include "tests/support/temp_home.h"

namespace vqz_common::transport {
namespace {

using transport::testing::run;
using namespace testing;
using asio::ip::tcp;

constexpr std::uint64_t kTimeout = 2000;

config::Socks5Server settings(std::string proxy, std::string user = "", std::string pass = "") {
  return config::Socks5Server{std::move(proxy), std::move(user), std::move(pass)};
}

asio::awaitable<base::Result<std::string>> roundtrip(ConnectTarget target, config::Socks5Server s,
                                                     std::uint64_t timeout, TlsMemory& memory) {
  auto proxied =
      co_await proxy_connect_stream(std::move(target), std::nullopt, std::move(s), timeout, memory);
  if (!proxied) co_return std::unexpected(proxied.error());
  std::string ping = "ping through the tunnel";
  co_await asio::async_write(proxied->stream, asio::buffer(ping), asio::use_awaitable);
  std::string back(ping.size(), '\0');
  co_await asio::async_read(proxied->stream, asio::buffer(back), asio::use_awaitable);
  co_return back;
}

// The same with a TLS memory of the attempt's own.
asio::awaitable<base::Result<std::string>> roundtrip(ConnectTarget target, config::Socks5Server s,
                                                     std::uint64_t timeout = kTimeout) {
  TlsMemory memory;
  co_return co_await roundtrip(std::move(target), std::move(s), timeout, memory);
}

// A proxy that answers the CONNECT with `response` and then echoes; records the request.
struct ScriptedHttpProxy {
  explicit ScriptedHttpProxy(std::string response, bool then_echo = true)
      : server([this, response, then_echo](tcp::socket& s) {
          request = read_head(s);
          boost::system::error_code ec;
          asio::write(s, asio::buffer(response), ec);
          if (then_echo) echo(s);
        }) {}
  std::string url() const { return fmt::format("http://127.0.0.1:{}", server.port()); }
  std::string request;
  ScriptedServer server;
};

TEST(HttpConnect, AnswersOfTheProxy) {
  struct Case {
    std::string response;
    std::string error;  // empty: the tunnel opens
  };
  const std::string big(5000, 'x');
  std::string seventeen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 17; ++i) seventeen += fmt::format("X-{}: v\r\n", i);
  seventeen += "\r\n";
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nVia: test\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "The HTTP code is not equal 200: 204"},
      {"HTTP/1.1 200 OK\n\n", "The end of file is reached"},
      {"HTTP/1.1 200 OK\r\n", "The end of file is reached"},
      {seventeen, "HTTP parse error: too many headers"},
      {"HTTP/2.0 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"\r\n\r\n", "No HTTP code was found in the response"},
      {"HTTP/1.1 200 OK\r\nBad\xff: x\r\n\r\n", "IO Error: stream did not contain valid UTF-8"},
      {big, "The maximum response header length is exceeded: 4097"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.substr(0, 40));
    ScriptedHttpProxy proxy(c.response, c.error.empty());
    asio::io_context io;
    auto result = run(io, roundtrip(std::string("target.example:443"), settings(proxy.url())));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, "ping through the tunnel");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(HttpConnect, RequestIsExactAndCredentialsComeFromTheSettings) {
  {
    ScriptedHttpProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    asio::io_context io;
    ASSERT_TRUE(run(io, roundtrip(tcp::endpoint(asio::ip::make_address("2001:db8::1"), 443),
                                  settings(proxy.url(), "user", ""))));
    EXPECT_EQ(proxy.request,
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n");
  }
  {
    ScriptedHttpProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    auto url = fmt::format("http://urluser:urlpass@127.0.0.1:{}", proxy.server.port());
    asio::io_context io;
    ASSERT_TRUE(
        run(io, roundtrip(std::string("srv:21116"), settings(url, "Aladdin", "open sesame"))));
    EXPECT_EQ(proxy.request,
              "CONNECT srv:21116 HTTP/1.1\r\nHost: srv:21116\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  }
}

TEST(HttpConnect, BytesBehindTheHeadReachTheCaller) {
  ScriptedHttpProxy proxy("HTTP/1.1 200 OK\r\n\r\nhello", false);
  asio::io_context io;
  auto result = run(io, [&]() -> asio::awaitable<base::Result<std::string>> {
    TlsMemory memory;
    auto proxied = co_await proxy_connect_stream(std::string("t:1"), std::nullopt,
                                                 settings(proxy.url()), kTimeout, memory);
    if (!proxied) co_return std::unexpected(proxied.error());
    std::string got(5, '\0');
    co_await asio::async_read(proxied->stream, asio::buffer(got), asio::use_awaitable);
    co_return got;
  }());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "hello");
}

TEST(ProxyConnect, BadTargetsFailBeforeAnyConnection) {
  ScriptedHttpProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  asio::io_context io;
  auto no_colon = run(io, roundtrip(std::string("nocolon"), settings(proxy.url())));
  ASSERT_FALSE(no_colon);
  EXPECT_EQ(no_colon.error().message(),
            "Target parse error: Target address is invalid: invalid address format");
  auto overlong = run(io, roundtrip(std::string(256, 'h') + ":1", settings(proxy.url())));
  EXPECT_EQ(overlong.error().message(),
            "Target parse error: Target address is invalid: overlong domain");
  EXPECT_EQ(proxy.server.accepted(), 0);
  auto bad_scheme = run(io, roundtrip(std::string("t:1"), settings("ftp://127.0.0.1")));
  EXPECT_EQ(bad_scheme.error().message(), "The url is error: ftp");
}

TEST(ProxyConnect, SilentProxyTimesOutAndUnreachableProxyFails) {
  ScriptedServer silent([](tcp::socket& s) {
    char c[64];
    boost::system::error_code ec;
    while (!ec) s.read_some(asio::buffer(c), ec);  // until the client gives up
  });
  for (const char* scheme : {"http", "socks5"}) {
    asio::io_context io;
    auto url = fmt::format("{}://127.0.0.1:{}", scheme, silent.port());
    auto result = run(io, roundtrip(std::string("t:1"), settings(url), 200));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "deadline has elapsed") << scheme;
    EXPECT_EQ(result.error().kind(), base::ErrorKind::kTimeout);
  }
  asio::io_context io;
  const ClosedPort closed;
  auto refused = run(io, roundtrip(std::string("t:1"),
                                   settings(fmt::format("socks5://127.0.0.1:{}", closed.port()))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kIo);
}

TEST(ProxyConnect, FramedStreamReportsTheLocalEndToTheProxy) {
  ScriptedHttpProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  asio::io_context io;
  TlsMemory memory;
  auto framed = run(
      io, proxy_connect(std::string("t:1"), std::nullopt, settings(proxy.url()), kTimeout, memory));
  ASSERT_TRUE(framed) << framed.error().message();
  EXPECT_EQ(framed->kind(), transport::TransportKind::kTcp);
  EXPECT_EQ(framed->local_addr().address().to_string(), "127.0.0.1");
  EXPECT_NE(framed->local_addr().port(), 0);
}

TEST(ProxyConnect, Ipv6ProxyIsReachedFromTheUnspecifiedV6Address) {
  std::unique_ptr<ScriptedServer> proxy;
  try {
    proxy = std::make_unique<ScriptedServer>(
        [](tcp::socket& s) {
          (void)read_head(s);
          boost::system::error_code ec;
          asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\n\r\n")), ec);
          echo(s);
        },
        "::1");
  } catch (const boost::system::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  asio::io_context io;
  TlsMemory memory;
  auto framed = run(
      io, proxy_connect(std::string("t:1"), std::nullopt,
                        settings(fmt::format("http://[::1]:{}", proxy->port())), kTimeout, memory));
  ASSERT_TRUE(framed) << framed.error().message();
  EXPECT_EQ(framed->local_addr().address().to_string(), "::1");
}

// A scripted SOCKS5 proxy: records the greeting and answers with `method` and `reply_code`.
struct ScriptedSocks5 {
  ScriptedSocks5(std::uint8_t method, std::uint8_t reply_code)
      : server([this, method, reply_code](tcp::socket& s) {
          boost::system::error_code ec;
          std::uint8_t head[2];
          asio::read(s, asio::buffer(head), ec);
          greeting.assign(head, head + 2);
          greeting.resize(2 + head[1]);
          asio::read(s, asio::buffer(greeting.data() + 2, head[1]), ec);
          std::uint8_t answer[2] = {5, method};
          asio::write(s, asio::buffer(answer), ec);
          if (method != 0) return;
          std::uint8_t req[5];
          asio::read(s, asio::buffer(req), ec);
          std::vector<std::uint8_t> rest(req[3] == 3 ? req[4] + 2 : (req[3] == 1 ? 5 : 17));
          asio::read(s, asio::buffer(rest), ec);
          std::uint8_t reply[10] = {5, reply_code, 0, 1, 127, 0, 0, 1, 0, 1};
          asio::write(s, asio::buffer(reply), ec);
          if (reply_code == 0) echo(s);
        }) {}
  std::string url() const { return fmt::format("socks5://127.0.0.1:{}", server.port()); }
  std::vector<std::uint8_t> greeting;
  ScriptedServer server;
};

TEST(Socks5Connect, TraceLinesInOrder) {
  auto& capture = LogCapture::get();
  ScriptedSocks5 proxy(0, 0);
  capture.take();
  asio::io_context io;
  ASSERT_TRUE(run(io, roundtrip(std::string("t:1"), settings(proxy.url()))));
  auto lines = capture.take();
  const std::vector<std::string> expected = {
      "Connect to proxy server", "Resolving socket address",
      fmt::format("Connect to remote socket5 proxy server: 127.0.0.1:{}", proxy.server.port())};
  EXPECT_EQ(std::vector<std::string>(lines.begin(),
                                     lines.begin() + std::min<std::size_t>(3, lines.size())),
            expected);
}

TEST(Socks5Connect, ScriptedAnswers) {
  {
    ScriptedSocks5 proxy(0, 0);
    asio::io_context io;
    // Half a pair of credentials offers no authentication.
    auto ok = run(io, roundtrip(std::string("t:1"), settings(proxy.url(), "", "secret")));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(proxy.greeting, (std::vector<std::uint8_t>{5, 1, 0}));
  }
  {
    ScriptedSocks5 proxy(0, 5);
    asio::io_context io;
    EXPECT_EQ(run(io, roundtrip(std::string("t:1"), settings(proxy.url()))).error().message(),
              "Connection refused");
  }
  {
    ScriptedSocks5 proxy(0xFF, 0);
    asio::io_context io;
    EXPECT_EQ(
        run(io, roundtrip(std::string("t:1"), settings(proxy.url(), "u", "p"))).error().message(),
        "No acceptable auth methods");
    EXPECT_EQ(proxy.greeting, (std::vector<std::uint8_t>{5, 1, 2}));
  }
}

// Debian's real proxies, each started on a free loopback port for one test.
class RealProxy : public ::testing::Test {
 protected:
  ScriptedServer target_{[](tcp::socket& s) { echo(s); }};
  test_support::TempDir dir_;
};

TEST_F(RealProxy, TinyproxyConnectWithAndWithoutBasicAuth) {
  auto binary = base::find_executable("tinyproxy");
  if (!binary) GTEST_SKIP() << "tinyproxy is not installed";
  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth);
    auto port = free_port();
    auto conf = dir_.path() / fmt::format("tinyproxy{}.conf", with_auth);
    std::ofstream(conf) << fmt::format(
        "Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\nMaxClients 10\n"
        "LogLevel Critical\n{}",
        port, with_auth ? "BasicAuth tuser tpass\n" : "");
    ChildServer proxy({*binary, "-d", "-c", conf.string()}, port);
    ASSERT_TRUE(proxy.ready());
    auto url = fmt::format("http://127.0.0.1:{}", port);
    auto target = fmt::format("127.0.0.1:{}", target_.port());
    asio::io_context io;
    auto ok =
        run(io, roundtrip(target, with_auth ? settings(url, "tuser", "tpass") : settings(url)));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, "ping through the tunnel");
    if (with_auth) {
      auto refused = run(io, roundtrip(target, settings(url, "tuser", "wrong")));
      ASSERT_FALSE(refused);
      // tinyproxy refuses with 401 rather than 407.
      EXPECT_TRUE(refused.error().message().starts_with("The HTTP code is not equal 200: 40"))
          << refused.error().message();
    }
  }
}

TEST_F(RealProxy, MicrosocksWithAndWithoutPassword) {
  auto binary = base::find_executable("microsocks");
  if (!binary) GTEST_SKIP() << "microsocks is not installed";
  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth);
    auto port = free_port();
    std::vector<std::string> argv{*binary, "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (with_auth) argv.insert(argv.end(), {"-u", "suser", "-P", "spass"});
    ChildServer proxy(argv, port);
    ASSERT_TRUE(proxy.ready());
    auto url = fmt::format("socks5://127.0.0.1:{}", port);
    // A name target: the proxy resolves it, not this process.
    auto target = fmt::format("localhost:{}", target_.port());
    asio::io_context io;
    auto ok =
        run(io, roundtrip(target, with_auth ? settings(url, "suser", "spass") : settings(url)));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, "ping through the tunnel");
    if (with_auth) {
      EXPECT_FALSE(run(io, roundtrip(target, settings(url, "suser", "wrong"))));
      EXPECT_FALSE(run(io, roundtrip(target, settings(url))));
    }
  }
}

// An HTTPS proxy with a certificate the test made: TLS, then a scripted CONNECT answer.
class HttpsProxy : public testing::TlsRecordsFixture {
 protected:
  std::unique_ptr<ScriptedServer> start(std::string response) {
    auto ctx = testing::server_context(cert_);
    return std::make_unique<ScriptedServer>([this, ctx, response](tcp::socket& s) {
      asio::ssl::stream<tcp::socket&> tls_stream(s, *ctx);
      boost::system::error_code ec;
      tls_stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      ++tls_sessions_;
      asio::streambuf buf;
      asio::read_until(tls_stream, buf, "\r\n\r\n", ec);
      {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      }
      asio::write(tls_stream, asio::buffer(response), ec);
      char data[1024];
      while (!ec) {
        std::size_t n = tls_stream.read_some(asio::buffer(data), ec);
        if (!ec) asio::write(tls_stream, asio::buffer(data, n), ec);
      }
    });
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Through the fixture's TLS memory.
  asio::awaitable<base::Result<std::string>> roundtrip(ConnectTarget target,
                                                       config::Socks5Server s) {
    return transport::roundtrip(std::move(target), std::move(s), kTimeout, tls_memory_);
  }

  testing::TestCertificate cert_ = testing::make_self_signed_certificate();
  test_support::TempDir roots_dir_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> tls_sessions_{0};
};

TEST_F(HttpsProxy, SelfSignedWithInsecureFallbackConnectsButWithholdsCredentials) {
  config::set_option("allow-insecure-tls-fallback", "Y");
  auto server = start("HTTP/1.1 200 OK\r\n\r\n");
  auto url = fmt::format("https://127.0.0.1:{}", server->port());
  asio::io_context io;
  auto ok = run(io, roundtrip(std::string("t:1"), settings(url, "user", "secret")));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(server->accepted(), 2);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].find("Proxy-Authorization"), std::string::npos);
  auto key = fmt::format("https://127.0.0.1:{}", server->port());
  EXPECT_EQ(tls_memory_.tls_type(key), TlsType::kBuiltinTls);
  EXPECT_EQ(tls_memory_.accept_invalid_certs(key), true);
}

TEST_F(HttpsProxy, SelfSignedWithoutFallbackFailsTwiceAndRecordsNothing) {
  auto server = start("HTTP/1.1 200 OK\r\n\r\n");
  auto url = fmt::format("https://127.0.0.1:{}", server->port());
  asio::io_context io;
  auto result = run(io, roundtrip(std::string("t:1"), settings(url)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("The native tls error: "))
      << result.error().message();
  EXPECT_EQ(server->accepted(), 2);
  EXPECT_EQ(tls_sessions_, 0);
  EXPECT_FALSE(tls_memory_.tls_type(fmt::format("https://127.0.0.1:{}", server->port())));
}

TEST_F(HttpsProxy, TrustedCertificateGetsTheCredentialsAndA407EndsTheChain) {
  testing::TrustStoreOverride trust(roots_dir_.path(), cert_.cert_pem);
  config::set_option("allow-insecure-tls-fallback", "Y");
  {
    auto server = start("HTTP/1.1 200 OK\r\n\r\n");
    asio::io_context io;
    auto ok =
        run(io, roundtrip(std::string("t:1"),
                          settings(fmt::format("https://127.0.0.1:{}", server->port()), "u", "p")));
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_NE(requests()[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
    EXPECT_EQ(tls_memory_.accept_invalid_certs(fmt::format("https://127.0.0.1:{}", server->port())),
              false);
  }
  {
    auto server = start("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    asio::io_context io;
    auto refused = run(
        io, roundtrip(std::string("t:1"),
                      settings(fmt::format("https://127.0.0.1:{}", server->port()), "u", "bad")));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The HTTP code is not equal 200: 407");
    EXPECT_EQ(server->accepted(), 1);
  }
}

TEST_F(HttpsProxy, RecordedNativeKindGoesStraightToOpenSsl) {
  testing::TrustStoreOverride trust(roots_dir_.path(), cert_.cert_pem);
  auto server = start("HTTP/1.1 200 OK\r\n\r\n");
  auto key = fmt::format("https://127.0.0.1:{}", server->port());
  tls_memory_.record(key, TlsType::kNativeTls, false);
  asio::io_context io;
  ASSERT_TRUE(run(io, roundtrip(std::string("t:1"), settings(key))));
  EXPECT_EQ(server->accepted(), 1);
  tls_memory_.record(key, TlsType::kPlain, false);
  EXPECT_EQ(run(io, roundtrip(std::string("t:1"), settings(key))).error().message(),
            "Unreachable, TlsType::Plain in HTTPS proxy");
}

}  // namespace
}  // namespace vqz_common::transport
