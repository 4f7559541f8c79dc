#include "libs/vqz_common/transport/proxy_description.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/run_task.h"

namespace vqz_common::transport {
namespace {

// Resolves nothing; records what it was asked.
struct FakeResolver {
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  std::expected<std::vector<Endpoint>, std::error_code> answer;
  HostResolver fn() {
    return [this](const std::string& host, std::uint16_t port) {
      asked.emplace_back(host, port);
      return answer;
    };
  }
};

HostResolver unused_resolver() {
  return [](const std::string& host,
            std::uint16_t) -> std::expected<std::vector<Endpoint>, std::error_code> {
    ADD_FAILURE() << "unexpected look-up of " << host;
    return std::vector<Endpoint>{};
  };
}

using test_support::run;

TEST(ProxyUrl, ParsesTheKindsOfProxyText) {
  struct Case {
    std::string text;
    ProxyKind kind;
    std::string host_text;  // Http/Https
    std::string socket;     // Socks5
  };
  const Case cases[] = {
      {"1.2.3.4:1080", ProxyKind::kSocks5, "", "1.2.3.4:1080"},
      {"[2001:db8::1]:9050", ProxyKind::kSocks5, "", "[2001:db8::1]:9050"},
      {"socks5://10.0.0.1", ProxyKind::kSocks5, "", "10.0.0.1:1080"},
      {"HTTP://Proxy.Example:8080", ProxyKind::kHttp, "proxy.example:8080", ""},
      {"http://proxy.example:80", ProxyKind::kHttp, "proxy.example", ""},
      {"https://proxy.example", ProxyKind::kHttps, "proxy.example", ""},
      {"https://proxy.example:443/", ProxyKind::kHttps, "proxy.example", ""},
      {"http://[2001:DB8:0:0::1]:3128", ProxyKind::kHttp, "[2001:db8::1]:3128", ""},
      {"http://u:p@127.1:3128", ProxyKind::kHttp, "127.0.0.1:3128", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_proxy_url(c.text, 500, unused_resolver());
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->kind, c.kind);
    EXPECT_EQ(d->timeout_ms, 500u);
    if (c.kind == ProxyKind::kSocks5) {
      EXPECT_EQ(endpoint_text(d->socket_addr), c.socket);
      EXPECT_FALSE(d->remote_resolution);
    } else {
      EXPECT_EQ(d->host_text, c.host_text);
    }
  }
}

TEST(ProxyUrl, RejectsWithTheProxyErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"proxyhost:1080", "The url is error: proxyhost:1080"},
      {"socks5h://1.2.3.4:1080", "The url is error: socks5h"},
      {"socks4://1.2.3.4", "The url is error: socks4"},
      {"ftp://1.2.3.4", "The url is error: ftp"},
      {"1.2.3.4:99999", "The url parse error: invalid port number"},
      {"[2001:db8::1::2]:1", "The url parse error: invalid IPv6 address"},
      {"a b:1", "The url parse error: invalid domain character"},
      {"1.2.3.4:1:2", "The url parse error: invalid port number"},
      // Credentials never reach an error text, however the address is written.
      {"user:pass@host:1080", "The url is error: ***@host:1080"},
      {"user:p%40ss:w@rd@host:1080", "The url is error: ***@host:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_proxy_url(c.text, 0, unused_resolver());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.error);
  }
}

TEST(ProxyUrl, CredentialsNeedAPasswordAndStayEncoded) {
  auto with = parse_proxy_url("http://user:p%40ss@proxy:3128", 0, unused_resolver());
  ASSERT_TRUE(with);
  ASSERT_TRUE(with->credentials);
  EXPECT_EQ(with->credentials->username, "user");
  EXPECT_EQ(with->credentials->password, "p%40ss");

  auto user_only = parse_proxy_url("socks5://user@1.2.3.4", 0, unused_resolver());
  ASSERT_TRUE(user_only);
  EXPECT_FALSE(user_only->credentials);

  auto empty_user = parse_proxy_url("http://:secret@proxy", 0, unused_resolver());
  ASSERT_TRUE(empty_user);
  ASSERT_TRUE(empty_user->credentials);
  EXPECT_EQ(empty_user->credentials->username, "");

  set_basic_auth(*with, "a", "b");
  EXPECT_EQ(maybe_auth(*with), (Credentials{"a", "b"}));
}

TEST(ProxyUrl, Socks5HostNameIsLookedUpOnceWhenParsed) {
  FakeResolver resolver;
  resolver.answer = std::vector<Endpoint>{Endpoint(asio::ip::make_address("127.0.0.9"), 1),
                                          Endpoint(asio::ip::make_address("127.0.0.8"), 1)};
  auto d = parse_proxy_url("socks5://Proxy.Local", 0, resolver.fn());
  ASSERT_TRUE(d);
  ASSERT_EQ(resolver.asked.size(), 1u);
  EXPECT_EQ(resolver.asked[0].first, "Proxy.Local");
  EXPECT_EQ(resolver.asked[0].second, 1080);
  EXPECT_EQ(d->socket_addr.address().to_string(), "127.0.0.9");
  auto addr = run(proxy_socket_addr(*d));
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, d->socket_addr);

  resolver.answer = std::vector<Endpoint>{};
  EXPECT_EQ(parse_proxy_url("socks5://nowhere", 0, resolver.fn()).error().text(),
            "The url parse error: empty host");
  resolver.answer = std::unexpected(std::make_error_code(std::errc::host_unreachable));
  EXPECT_TRUE(
      parse_proxy_url("socks5://nowhere", 0, resolver.fn()).error().get_if<ProxyError::IoError>());
}

TEST(ProxyUrl, DomainAndHostAndPort) {
  struct Case {
    std::string text;
    std::string domain;
    std::string host_and_port;
  };
  const Case cases[] = {
      {"http://proxy", "proxy", "proxy:80"},
      {"https://proxy", "proxy", "proxy:443"},
      {"http://proxy:80", "proxy", "proxy:80"},
      {"https://[::1]:8443", "::1", "[::1]:8443"},
      {"http://127.0.0.1:3128", "127.0.0.1", "127.0.0.1:3128"},
      {"[::1]:1080", "::1", "[::1]:1080"},
      {"127.0.0.1:1080", "127.0.0.1", "127.0.0.1:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_proxy_url(c.text, 0, unused_resolver());
    ASSERT_TRUE(d);
    EXPECT_EQ(proxy_domain(*d).value(), c.domain);
    EXPECT_EQ(proxy_host_and_port(*d).value(), c.host_and_port);
  }
}

TEST(ProxyUrl, HttpProxyAddressUsesTheDefaultPort) {
  auto d = parse_proxy_url("http://127.0.0.1:80", 0, unused_resolver());
  ASSERT_TRUE(d);
  auto addr = run(proxy_socket_addr(*d));
  ASSERT_TRUE(addr);
  EXPECT_EQ(endpoint_text(*addr), "127.0.0.1:80");
  auto https = parse_proxy_url("https://[::1]", 0, unused_resolver());
  EXPECT_EQ(endpoint_text(run(proxy_socket_addr(*https)).value()), "[::1]:443");
  auto named = parse_proxy_url("http://localhost:3128", 0, unused_resolver());
  auto resolved = run(proxy_socket_addr(*named));
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_TRUE(resolved->address().is_loopback());
  EXPECT_EQ(resolved->port(), 3128);
}

TEST(ProxyTarget, ConvertsTextWithoutResolving) {
  EXPECT_EQ(proxy_target_from_text("1.2.3.4:80").value(),
            ProxyTarget(Endpoint(asio::ip::make_address("1.2.3.4"), 80)));
  EXPECT_EQ(proxy_target_from_text("[2001:db8::1]:443").value(),
            ProxyTarget(Endpoint(asio::ip::make_address("2001:db8::1"), 443)));
  EXPECT_EQ(proxy_target_from_text("localhost:+21116").value(),
            ProxyTarget(DomainTarget{"localhost", 21116}));
  EXPECT_EQ(proxy_target_from_text(std::string(255, 'a') + ":1").value(),
            ProxyTarget(DomainTarget{std::string(255, 'a'), 1}));
  EXPECT_EQ(proxy_target_from_text(std::string(256, 'a') + ":1").error(),
            "Target address is invalid: overlong domain");
  for (const char* bad : {"localhost", "host:", "host:65536", "host:x"}) {
    EXPECT_EQ(proxy_target_from_text(bad).error(),
              "Target address is invalid: invalid address format")
        << bad;
  }
}

TEST(ProxyTarget, HostAndPortForTheRequest) {
  EXPECT_EQ(target_host_and_port(Endpoint(asio::ip::make_address("2001:db8::1"), 443)),
            (std::pair<std::string, std::uint16_t>("[2001:db8::1]", 443)));
  EXPECT_EQ(target_host_and_port(DomainTarget{"Srv", 5}),
            (std::pair<std::string, std::uint16_t>("Srv", 5)));
}

TEST(ProxyError, TextsAndDebugForms) {
  EXPECT_EQ(ProxyError(ProxyError::HttpCode200{407}).text(), "The HTTP code is not equal 200: 407");
  EXPECT_EQ(ProxyError(ProxyError::HttpCode200{407}).debug(), "HttpCode200(407)");
  EXPECT_EQ(ProxyError(ProxyError::EndOfFile{}).debug(), "EndOfFile");
  EXPECT_EQ(ProxyError(ProxyError::EndOfFile{}).text(), "The end of file is reached");
  EXPECT_EQ(ProxyError(ProxyError::MaximumResponseHeaderLengthExceeded{5000}).text(),
            "The maximum response header length is exceeded: 5000");
  EXPECT_EQ(ProxyError(ProxyError::HttpParseError{HttpParseErrorKind::kTooManyHeaders}).text(),
            "HTTP parse error: too many headers");
  EXPECT_EQ(ProxyError(ProxyError::NoHttpCode{}).text(), "No HTTP code was found in the response");
  EXPECT_EQ(ProxyError(ProxyError::AddressResolutionFailed{"invalid dns name"}).text(),
            "The proxy address resolution failed: invalid dns name");
  EXPECT_EQ(
      ProxyError(ProxyError::UrlParseScheme{base::UrlErrorKind::kSetHostOnCannotBeABaseUrl}).text(),
      "The url parse error: a cannot-be-a-base URL doesn\u2019t have a host to set");
  auto io = ProxyError(
      ProxyError::IoError{io_failure(std::make_error_code(std::errc::connection_refused))});
  EXPECT_EQ(io.to_error().kind(), base::ErrorKind::kIo);
  EXPECT_EQ(io.to_error().message(), io.text());
  EXPECT_TRUE(io.text().starts_with("IO Error: "));
}

}  // namespace
}  // namespace vqz_common::transport
